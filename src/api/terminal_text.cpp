// Shells and the programs in them print whatever they like; these readers never trust a record
// until its whole form is there, and a cut sequence is dropped rather than shown half.
#include "api/terminal_text.hpp"

#include <charconv>
#include <vector>

#include "api/agent_protocol.hpp"
#include "core/utf8.hpp"

namespace ot::api {
namespace {

constexpr std::size_t kOutputLines = 4000;

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code points left once control sequences and the ignored controls are dropped.
std::vector<char32_t> without_sequences(const std::vector<char32_t>& in) {
  std::vector<char32_t> out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const char32_t c = in[i];
    if (c == 0 || c == 7 || c == 8) {
      ++i;
      continue;
    }
    if (c != 0x1B) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) break;
    const char32_t kind = in[i + 1];
    if (kind == 'P' || kind == ']' || kind == '^' || kind == '_') {
      // String sequences end at BEL or at ESC with the character after it (ST is ESC \).
      std::size_t j = i + 2;
      while (j < in.size() && in[j] != 7 && in[j] != 0x1B) ++j;
      if (j >= in.size()) break;
      i = in[j] == 7 ? j + 1 : j + 2;
    } else if (kind == '[') {
      std::size_t j = i + 2;
      while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7E)) ++j;
      if (j >= in.size()) break;
      i = j + 1;
    } else if (kind >= 0x20 && kind <= 0x2F) {
      // A character-set choice such as ESC ( B, which terminfo's sgr0 sends, has intermediates
      // before its final character: dropping only two would leave the final one as text.
      std::size_t j = i + 1;
      while (j < in.size() && in[j] >= 0x20 && in[j] <= 0x2F) ++j;
      if (j >= in.size()) break;
      i = j + 1;
    } else {
      i += 2;
    }
  }
  return out;
}

std::optional<std::int32_t> decimal_status(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The status between `from` and the next BEL, when the record is whole.
std::optional<std::int32_t> status_until_bel(std::string_view text, std::size_t from) {
  const std::size_t bel = text.find('\x07', from);
  if (bel == std::string_view::npos) return std::nullopt;
  return decimal_status(text.substr(from, bel - from));
}

}  // namespace

std::string plain_text(std::string_view bytes) {
  const std::vector<char32_t> kept = without_sequences(core::code_points(bytes));
  std::string out;
  out.reserve(kept.size());
  std::size_t start = 0;
  bool first = true;
  while (start <= kept.size()) {
    std::size_t end = start;
    while (end < kept.size() && kept[end] != '\n') ++end;
    // A carriage return that ends the line is part of its break, not an overwrite.
    std::size_t line_end = end;
    while (line_end > start && kept[line_end - 1] == '\r') --line_end;
    std::size_t from = start;
    for (std::size_t k = start; k < line_end; ++k) {
      if (kept[k] == '\r') from = k + 1;
    }
    std::size_t to = line_end;
    while (to > from && white_space(kept[to - 1])) --to;
    if (!first) out += '\n';
    first = false;
    for (std::size_t k = from; k < to; ++k) core::append_utf8(out, kept[k]);
    if (end >= kept.size()) break;
    start = end + 1;
  }
  return out;
}

std::optional<RecordStatus> find_done_status(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return std::nullopt;
  for (std::size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    if (auto status = status_until_bel(text, at + prefix.size())) {
      return RecordStatus{at, *status};
    }
  }
  return std::nullopt;
}

std::optional<RecordStatus> find_stopped_status(const std::optional<std::string>& token,
                                                std::string_view text) {
  if (!token) return std::nullopt;
  const std::string cmd = "\x1b]7337;cmd;" + *token + ";";
  const std::string end = "\x1b]7337;end;" + *token + ";";
  const std::size_t cmd_at = text.find(cmd);
  if (cmd_at == std::string_view::npos) return std::nullopt;
  const std::size_t end_at = text.find(end, cmd_at);
  if (end_at == std::string_view::npos) return std::nullopt;
  auto status = status_until_bel(text, end_at + end.size());
  if (!status) return std::nullopt;
  return RecordStatus{end_at, *status};
}

std::string command_output(std::string_view text, std::string_view marker) {
  const std::string plain = plain_text(text);
  // The marker is random and only the typed line holds it (the completion record is cut off
  // before this), so its last echo ends where the command's own output begins.
  const std::size_t echo = marker.empty() ? std::string::npos : plain.rfind(marker);
  const std::size_t newline = plain.find('\n', echo == std::string::npos ? 0 : echo);
  if (newline == std::string::npos) return {};
  return last_lines(std::string_view(plain).substr(newline + 1), kOutputLines);
}

}  // namespace ot::api
