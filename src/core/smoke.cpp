#include "core/smoke.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include "core/env.hpp"

namespace ot::core {
namespace {

constexpr std::uint32_t kDefaultHoldMs = 2500;

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars stops quietly at the first non-digit, so a text that doesn't start with a digit
  // ("", "+", "++1", " 1") and one with bytes after the number are refused here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_smoke() {
  return env_utf8("OT_SMOKE").has_value();
}

bool smoke_show() {
  return env_present("OT_SMOKE_SHOW");
}

std::uint32_t smoke_hold_ms() {
  const auto value = env_utf8("OT_SMOKE_HOLD");
  if (!value) return kDefaultHoldMs;
  return parse_u32(*value).value_or(kDefaultHoldMs);
}

std::string smoke_plan_literal() {
  const auto plan = env_utf8("OT_SMOKE");
  if (plan &&
      (*plan == "updates" || *plan == "terms" || *plan == "idle" || *plan == "bench" ||
       *plan == "bench-full" || *plan == "resume" || *plan == "picker" || *plan == "agents" ||
       *plan == "mcp" || *plan == "permissions" || *plan == "audit" ||
       *plan == "permissions-start" || *plan == "audit-bench" || *plan == "audit-bench-short")) {
    return "'" + *plan + "'";
  }
  return "true";
}

}  // namespace ot::core
