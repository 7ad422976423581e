// Fuzz target for the readers of outside JSON: every line goes through the bounded parser, the
// MCP bridge's framing, and the audit helper's replay and event readers. Checks that a value the
// parser gives nests no deeper than the limit, that it refuses only what is not JSON or nests
// deeper, and that no reply carries an id other than a string, a number or null. Never crashes,
// however deep the input goes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/mcp_server.hpp"
#include "audit-helper/eslog.hpp"
#include "audit-helper/replay.hpp"
#include "core/json_bounded.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Walked with a stack of its own: the values here may be far deeper than recursion allows.
int depth_of(const nlohmann::json& value) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

void check_line(std::string_view line) {
  auto bounded = ot::core::parse_bounded_json(line);
  // The library's own parser builds without recursion, so it can tell what the bound refused.
  const auto plain = nlohmann::json::parse(line, nullptr, false);
  if (bounded) {
    check(depth_of(*bounded) <= ot::core::kMaxJsonDepth);
    check(!plain.is_discarded() && *bounded == plain);
  } else {
    check(plain.is_discarded() || depth_of(plain) > ot::core::kMaxJsonDepth);
  }

  ot::api::McpBridge bridge(std::nullopt,
                            [](const std::string&, const std::string&, const nlohmann::json& params)
                                -> std::expected<nlohmann::json, std::string> { return params; });
  if (auto reply = bridge.answer_line(line)) {
    const auto value = nlohmann::json::parse(*reply, nullptr, false);
    check(value.is_object() && ot::core::is_plain_json_id(value["id"]));
  }
  (void)ot::audit_helper::replay_line(line, 1234);
  (void)ot::audit_helper::parse_event_line(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    check_line(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
