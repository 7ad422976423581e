/*
 * Takes command lines apart as a shell would and tidies them for the log. decode_at is the base of
 * the trimming, cutting and splitting, which therefore work on whole code points of valid UTF-8.
 * split serves two callers with different blanks and separators: cmdlog_clean_command uses the
 * words' offsets to put redacted values back in place, and shell_commands keeps just the values,
 * in which claude_arguments looks for the program.
 */
#include "cmdlog/command_text.hpp"

#include <array>
#include <cstdint>

#include "audit/redact.hpp"

namespace ot::cmdlog {
namespace {

// The long completion marker: typed into shells without the integration, so `__ot_done` can't
// be assumed. It is matched as typed text (a backslash and 033), not as an escape byte.
constexpr std::string_view kLongMarker = "; __ot_rc=$?; printf '\\033]7337;ot-done;";
// The blank at the end is part of the match, so a longer name such as `__ot_done_x` doesn't count.
constexpr std::string_view kShortMarker = "; __ot_done ";

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// One code point of valid UTF-8 at text[at].
Decoded decode_at(std::string_view text, std::size_t at) {
  // Past the end this answers a continuation byte with no payload, so a sequence cut short reads
  // nothing outside the text; len still gives the full length the lead byte announces.
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0x80u;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // The lead byte's low bits go above six bits from each following byte: C3 A9 gives (3 << 6) |
  // 0x29 = 0xE9.
  if (lead < 0xE0) return {((lead & 0x1Fu) << 6) | (byte(1) & 0x3Fu), 2};
  if (lead < 0xF0) {
    return {((lead & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu), 3};
  }
  return {((lead & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
              (byte(3) & 0x3Fu),
          4};
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_ascii_blank(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// A word with where it stands in the text and what a shell makes of it.
struct Word {
  // Byte offsets into the text as typed, quotes and backslashes included; value has them removed.
  std::size_t begin;
  std::size_t end;
  std::string value;
};

// Splits text into simple commands of words. is_blank ends a word; is_separator ends a word and
// the command. Quotes and backslashes work as in a shell: 'x' literally, "x" with \ taking the
// next character, \ outside quotes taking the next character.
template <class IsBlank, class IsSeparator>
std::vector<std::vector<Word>> split(std::string_view text, IsBlank is_blank,
                                     IsSeparator is_separator) {
  // Starts with one empty command, so that back() is valid throughout.
  std::vector<std::vector<Word>> commands(1);
  std::optional<Word> word;
  const auto finish_word = [&](std::size_t at) {
    if (!word) return;
    word->end = at;
    commands.back().push_back(std::move(*word));
    word.reset();
  };
  const auto take = [&](std::size_t at) {
    const std::size_t len = decode_at(text, at).len;
    word->value.append(text.substr(at, len));
    return at + len;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded d = decode_at(text, at);
    if (is_blank(d.cp)) {
      finish_word(at);
      at += d.len;
      continue;
    }
    if (is_separator(d.cp)) {
      finish_word(at);
      // Without this test the second & of `a && b` would add an empty command.
      if (!commands.back().empty()) commands.emplace_back();
      at += d.len;
      continue;
    }
    // The word exists before its quote is read, so '' still gives an empty word, and a'b c'd is
    // one word, "ab cd".
    if (!word) word = Word{at, at, {}};
    if (d.cp == '\'') {
      ++at;
      while (at < text.size() && text[at] != '\'') at = take(at);
      // A quote that is never closed runs to the end of the text, where there is nothing to step
      // over.
      if (at < text.size()) ++at;
    } else if (d.cp == '"') {
      ++at;
      while (at < text.size() && text[at] != '"') {
        // The backslash is dropped and the next character taken as it is, so an escaped quote
        // doesn't end the string; a backslash that ends the text is kept.
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        at = take(at);
      }
      if (at < text.size()) ++at;
    } else if (d.cp == '\\') {
      ++at;
      if (at < text.size()) at = take(at);
    } else {
      at = take(at);
    }
  }
  finish_word(text.size());
  // Text that ends in a separator, or holds no words, leaves an empty command behind.
  if (commands.back().empty()) commands.pop_back();
  return commands;
}

// True for `FOO=1` and `FOO=`, false for `=x` and `--a=b`: the name must be non-empty and made of
// ASCII letters, digits and underscores.
bool is_assignment(std::string_view word) {
  if (word.empty() || word.front() == '-') return false;
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (char c : word.substr(0, eq)) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_wrapper(std::string_view word) {
  constexpr std::array<std::string_view, 7> kWrappers = {"env",    "exec",    "time",   "nohup",
                                                         "noglob", "command", "builtin"};
  for (std::string_view w : kWrappers) {
    if (word == w) return true;
  }
  return false;
}

// A redacted value as it goes back into the typed line: bare when a shell would read it back
// as it is, else quoted in the style the word was typed in (double quotes when its first quote
// was one, single quotes otherwise), so the stored line still splits into the same words.
std::string requoted(std::string_view typed, const std::string& value) {
  std::string single = audit::quote_argument(value);
  if (single == value) return single;
  const std::size_t quote = typed.find_first_of("'\"");
  if (quote == std::string_view::npos || typed[quote] != '"') return single;
  std::string out = "\"";
  for (char c : value) {
    // These four keep a special meaning inside double quotes; a$b becomes "a\$b", which split
    // reads back as a$b.
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Gathers six bits per character and writes a byte once eight are there. "TWE=" brings 19, 22 and
// 4: after two characters 12 bits give "M", after three "a", and the last two bits are dropped. No
// text and a character outside the alphabet both answer nullopt, while empty text answers an empty
// string.
std::optional<std::string> decode_base64(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : *text) {
    if (is_ascii_blank(c)) continue;
    // Padding ends the data; whatever follows it isn't looked at.
    if (c == '=') break;
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFFu));
    }
  }
  return out;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The result is a view into text, as are split_words' words, so text must outlive it.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!is_unicode_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte, since decoding must start there: U+3000
    // is three bytes, E3 80 80.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(decode_at(text, start).cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t begin = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded d = decode_at(text, at);
    if (is_unicode_space(d.cp)) {
      if (begin != std::string_view::npos) words.push_back(text.substr(begin, at - begin));
      begin = std::string_view::npos;
    } else if (begin == std::string_view::npos) {
      begin = at;
    }
    at += d.len;
  }
  if (begin != std::string_view::npos) words.push_back(text.substr(begin));
  return words;
}

// Counts code points, not bytes, so the cut can't fall inside a character.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < max_chars; ++chars) {
    at += decode_at(text, at).len;
  }
  return std::string(text.substr(0, at));
}

std::string clean_reported_line(std::string_view line) {
  std::string_view text = trim_unicode(line);
  std::size_t cut = text.find(kLongMarker);
  // The short marker is looked for when the long one is absent; "ls; __ot_done 5" becomes "ls".
  if (cut == std::string_view::npos) cut = text.find(kShortMarker);
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  return cut_chars(text, kMaxCommandChars);
}

std::string cmdlog_clean_command(std::string_view text) {
  // The range test must come before the cast: U+0120 cut to one byte would be 0x20, a blank.
  const auto blank = [](char32_t cp) { return cp < 0x80 && is_ascii_blank(static_cast<char>(cp)); };
  const auto separator = [](char32_t cp) { return cp == '&' || cp == ';' || cp == '|'; };
  std::string out(text);
  const auto commands = split(text, blank, separator);
  // Goes from the last word to the first: a replacement may change the length, and the offsets of
  // the words before it must still hold.
  for (auto command = commands.rbegin(); command != commands.rend(); ++command) {
    std::vector<std::string> values;
    values.reserve(command->size());
    for (const Word& w : *command) values.push_back(w.value);
    // Must answer one word for each given, in the same order, because the loop below pairs them by
    // index.
    const std::vector<std::string> redacted = audit::redact_command_line(values);
    for (std::size_t i = command->size(); i-- > 0;) {
      const Word& w = (*command)[i];
      // An unchanged word keeps its typed spelling, quotes and all.
      if (redacted[i] == w.value) continue;
      const std::string_view typed = text.substr(w.begin, w.end - w.begin);
      out.replace(w.begin, w.end - w.begin, requoted(typed, redacted[i]));
    }
  }
  return out;
}

std::vector<std::vector<std::string>> shell_commands(std::string_view text) {
  // split asks is_blank first, so a newline counted as blank would never end a command.
  const auto blank = [](char32_t cp) { return cp != '\n' && is_unicode_space(cp); };
  const auto separator = [](char32_t cp) {
    return cp == '\n' || cp == ';' || cp == '&' || cp == '|' || cp == '(' || cp == ')';
  };
  std::vector<std::vector<std::string>> out;
  for (auto& command : split(text, blank, separator)) {
    std::vector<std::string> words;
    words.reserve(command.size());
    for (Word& w : command) words.push_back(std::move(w.value));
    out.push_back(std::move(words));
  }
  return out;
}

// Answers for the first command whose program is claude. `cd x && FOO=1 env claude -r y` passes
// over the first command, then over FOO=1 and env, and gives "-r" and "y".
std::optional<std::vector<std::string>> claude_arguments(std::string_view text) {
  for (auto& words : shell_commands(text)) {
    std::size_t program = 0;
    while (program < words.size() &&
           (is_wrapper(words[program]) || is_assignment(words[program]))) {
      ++program;
    }
    // A command of nothing but assignments and wrappers runs no program to compare.
    if (program == words.size()) continue;
    std::string_view name = words[program];
    // A program given by path counts by its last part, so /usr/local/bin/claude matches.
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
      name.remove_prefix(slash + 1);
    }
    if (name != "claude") continue;
    // A bare `claude` gives an empty list, which is not the same as nullopt, no claude at all.
    return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(program) + 1,
                                    words.end());
  }
  return std::nullopt;
}

}  // namespace ot::cmdlog
