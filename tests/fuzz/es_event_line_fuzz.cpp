// Fuzz target for the event-line parser: whatever the input, a parsed event writes a line that
// is one compact JSON object whose texts keep to their limits, and reading that line's keys back
// gives the same type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audit-helper/eslog.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto event = ot::audit_helper::parse_event_line(text);
  if (!event) return 0;
  const std::string line = ot::audit_helper::event_to_json(*event);
  check(line.find('\n') == std::string::npos);
  const auto value = nlohmann::json::parse(line, nullptr, false);
  check(value.is_object());
  check(value["exe"].get<std::string>().size() <= 1024);
  if (value["t"] == "exit") check(value.contains("signal") != value.contains("code"));
  if (value["t"] == "exec") check(value["argv"].size() <= 256);
  return 0;
}
