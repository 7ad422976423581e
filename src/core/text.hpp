// Small text helpers that many readers of files, tool output, names and settings share.
#pragma once

#include <string>
#include <string_view>

namespace ot::core {

// The text without the ASCII white space (space, tab, line feed, carriage return, vertical tab,
// form feed) at either end; a view into the same characters.
inline std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The text with ASCII capitals lowered and every other byte kept (UTF-8 passes unchanged).
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace ot::core
