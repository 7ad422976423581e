// Fuzz target for history.json's records: whatever the JSON, the readers answer a record or none
// without crashing, and a pane's conversations read back the same once written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/history.hpp"
#include "session/session_tree.hpp"
#include "support/windowless_app.hpp"

namespace {

using nlohmann::json;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_panes(const json& tree) {
  ot::session::walk_tree(tree, [](const json& pane) {
    const auto convs = ot::session::read_convs(pane);
    json list = json::array();
    for (const auto& c : convs) list.push_back(json(ot::session::conv_to_json(c)));
    check(ot::session::read_convs(json{{"claude", list}}) == convs);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return 0;
  static ot::test::WindowlessApp app;
  ot::session::History history(app, std::nullopt, std::nullopt);
  history.load(value);
  history.with_records([](auto& closed, auto& terminals, auto& last) {
    for (const auto& e : closed) {
      if (e.state.is_object() && e.state.contains("tree")) check_panes(e.state["tree"]);
    }
    for (const auto& t : terminals) check_panes(t.pane);
    (void)ot::session::history_cids(closed, terminals, last);
  });
  return 0;
}
