/*
 * Finds the session store that windows and the quit share, falling back to one that keeps nothing,
 * and turns window labels into the numbers that store files them under.
 */
#include "app/session_link.hpp"

#include <charconv>

namespace ot::app {

std::shared_ptr<SessionLink> session_link(shell::App& app) {
  if (auto link = app.state().get<SessionLink>()) return link;
  // Before the set-up registered one (tests that open windows directly): keep nothing.
  static auto none = std::make_shared<NoSession>();
  return none;
}

std::optional<std::uint32_t> window_number(const std::string& label) {
  const auto dash = label.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  const char* begin = label.data() + dash + 1;
  const char* end = label.data() + label.size();
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(begin, end, n);
  // "term-12" gives 12; "term-" has no digits, "term-3x" stops before the end and
  // "term-4294967296" overflows 32 bits, so these give none.
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return n;
}

}  // namespace ot::app
