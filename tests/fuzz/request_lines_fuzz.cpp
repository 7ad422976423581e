// Fuzz target for the control API's request-line reader: the input is fed in pieces whose sizes
// come from its first byte. Checks that the lines come out exactly as split by line feeds, that
// none reaches the limit, that an over-long line fails the reader for good, and that the
// request members are taken without throwing whatever the line holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/agent_protocol.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kLimit = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  ot::api::RequestLineReader reader(kLimit);
  std::string joined;
  bool over = false;
  for (std::size_t at = 0; at < text.size() && !over; at += piece) {
    if (!reader.feed(text.substr(at, piece))) over = true;
    while (auto line = reader.next_line()) {
      check(line->size() + 1 <= kLimit);
      check(line->find('\n') == std::string::npos);
      joined += *line + "\n";
      auto value = nlohmann::json::parse(*line, nullptr, false);
      (void)ot::api::client_name(value.is_object() && value.contains("params") ? value["params"]
                                                                             : value);
      (void)ot::api::approval_text(*line);
    }
    if (reader.failed()) over = true;
  }
  // Every line given out is a prefix of the input, in order.
  check(text.substr(0, joined.size()) == joined);
  if (over) {
    check(!reader.feed("x\n"));
    check(!reader.next_line());
  } else {
    // Without a failure, what remains is shorter than the limit and holds no line feed.
    check(text.size() - joined.size() < kLimit);
    check(text.substr(joined.size()).find('\n') == std::string_view::npos);
  }
  return 0;
}
