/*
 * Turns the loosely typed JSON arguments of the typing methods into bounded values, and builds the
 * shell line that reports its own end. Number readers fall back to a default or clamp instead of
 * failing, while a bad terminal id gives nullopt and a refused text gives the message to return.
 * The line builder first asks how the command ends, since that decides the separator before the
 * completion part. Nothing here keeps state.
 */
#include "api/typing_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace ot::api {
namespace {

constexpr const char* kAskModeLines =
    "ask mode: send one line at a time, without line breaks or control characters (\"enter\": "
    "true presses Return after it; Ctrl-C, Ctrl-D, Ctrl-Z or Esc may be sent on their own).";
constexpr double kDefaultTimeoutS = 60;
constexpr double kLongestTimeoutS = 3600;
constexpr std::size_t kDefaultLines = 80;
constexpr std::size_t kMostLines = 5000;

// A command that ends by sending itself to the background already has its separator: a "; "
// after "&" is a syntax error in bash and dash, so the marker would never print. "&&", a
// redirection such as ">&" and an escaped "\&" end no command that way.
bool ends_in_background(std::string_view command) {
  while (!command.empty() && (command.back() == ' ' || command.back() == '\t')) {
    command.remove_suffix(1);
  }
  if (command.empty() || command.back() != '&') return false;
  command.remove_suffix(1);
  if (!command.empty() && (command.back() == '&' || command.back() == '>' ||
                           command.back() == '<' || command.back() == '|')) {
    return false;
  }
  // An even run of backslashes escapes only itself: "a \\&" has two, so the & still acts, while "a
  // \&" has one and the & is plain text.
  std::size_t backslashes = 0;
  while (backslashes < command.size() && command[command.size() - 1 - backslashes] == '\\') {
    ++backslashes;
  }
  return backslashes % 2 == 0;
}

}  // namespace

std::optional<std::uint32_t> terminal_id(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> ask_mode_text_error(std::string_view text) {
  // Lone Ctrl-C, Ctrl-D, Ctrl-Z and Esc must pass here, because the loop below refuses them as
  // control characters.
  if (text.size() == 1 && (text[0] == 3 || text[0] == 4 || text[0] == 26 || text[0] == 27)) {
    return std::nullopt;
  }
  const std::vector<char32_t> chars = core::code_points(text);
  for (char32_t c : chars) {
    if ((c < 0x20 && c != 0x09) || (c >= 0x7F && c <= 0x9F)) return std::string(kAskModeLines);
  }
  // Counts code points, not bytes, so 1000 two-byte letters still pass.
  if (chars.size() > kAskModeLimit) {
    return fmt::format(
        "ask mode: text longer than {} characters can't be shown whole for approval; send it in "
        "parts.",
        kAskModeLimit);
  }
  return std::nullopt;
}

std::chrono::milliseconds run_timeout(const nlohmann::json& value) {
  double seconds = kDefaultTimeoutS;
  if (value.is_number()) {
    const double given = value.get<double>();
    // NaN is caught first because clamp would hand it on to llround; 0.2 becomes 1 s and 9000
    // becomes 3600 s.
    seconds = std::isnan(given) ? kDefaultTimeoutS : std::clamp(given, 1.0, kLongestTimeoutS);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

std::size_t read_line_count(const nlohmann::json& value) {
  // The sign is checked before the unsigned read, where -1 would wrap to a huge count and give
  // 5000 lines instead of 80.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    const auto n = value.get<std::uint64_t>();
    if (n == 0) return 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, kMostLines));
  }
  return kDefaultLines;
}

bool posix_shell_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"zsh", "bash", "sh",   "dash",
                                                             "ksh", "mksh", "yash", "oksh"};
  for (auto known : kNames) {
    if (name == known) return true;
  }
  return false;
}

std::string typed_command_line(std::string_view command, std::string_view marker, bool short_form) {
  const std::string_view separator = ends_in_background(command) ? " " : "; ";
  if (short_form) return fmt::format("{}{}__ot_done {}", command, separator, marker);
  // The status is saved before printf overwrites $?, and the closing subshell sets it again for
  // the next line typed.
  return fmt::format(
      "{}{}__ot_rc=$?; printf '\\033]7337;ot-done;{};%s\\007' \"$__ot_rc\"; (exit $__ot_rc)",
      command, separator, marker);
}

}  // namespace ot::api
