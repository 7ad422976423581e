/*
 * Finds the conversation id in the words of a claude command line. claude_args_id goes through the
 * words once, and is_uuid decides whether an option's value counts, so a value that isn't a UUID
 * doesn't end the search.
 */
#include "cmdlog/claude_runs.hpp"
#include "core/text.hpp"

#include <cstddef>

namespace ot::cmdlog {
namespace {

using core::ascii_lower;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::optional<std::string> claude_args_id(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    std::optional<std::string_view> value;
    if (word == "-r" || word == "--resume" || word == "--session-id") {
      // An option that comes last has no value and names nothing.
      if (i + 1 < words.size()) value = words[++i];
    } else {
      for (std::string_view joined :
           {std::string_view("--resume="), std::string_view("--session-id=")}) {
        // substr stops at the word's end, so a word shorter than the option compares unequal.
        if (word.substr(0, joined.size()) == joined) value = word.substr(joined.size());
      }
    }
    if (value && is_uuid(*value)) return ascii_lower(*value);
  }
  return std::nullopt;
}

}  // namespace ot::cmdlog
