#include "session/session_link.hpp"

#include <charconv>

namespace ot::session {

std::shared_ptr<SessionLink> session_link(shell::App& app) {
  if (auto link = app.state().get<SessionLink>()) return link;
  static auto none = std::make_shared<NoSession>();
  return none;
}

std::uint32_t window_number(std::string_view label) {
  const auto dash = label.rfind('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view digits = label.substr(dash + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars would take a sign of its own; only digits may follow.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return n;
}

std::optional<core::WindowFrame> window_frame(const shell::Window& window) {
  // GTK reports positions and sizes in logical points already: no scale to divide by.
  const auto frame = window.known_frame();
  if (!frame) return std::nullopt;
  return core::WindowFrame{frame->x, frame->y, frame->w, frame->h};
}

}  // namespace ot::session
