// Text work on the command lines the shells report: base64 fields, Unicode trimming, the
// agents' completion markers, shell-like word splitting, and the redacted text that is stored.
// Pure functions; any thread. Callers: the command-log scanner and its tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::cmdlog {

// Longest command line kept, in characters.
inline constexpr std::size_t kMaxCommandChars = 8192;

// Standard-alphabet base64 with padding; blanks (tab, line feed, form feed, carriage return,
// space) are skipped, the first "=" ends the data and leftover bits are dropped. Any other
// character outside the alphabet fails the whole field, as does an absent field.
std::optional<std::string> decode_base64(std::optional<std::string_view> text);

// True for the code points Unicode calls white space.
bool is_unicode_space(char32_t cp);

// text without Unicode white space at either end; text must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// text split at Unicode white space, without empty words.
std::vector<std::string_view> split_words(std::string_view text);

// The first max_chars characters of valid UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// A reported command line as it is matched and stored: trimmed, without the completion marker
// an agent typed after it (the long printf form or "; __ot_done <marker>"), at most
// kMaxCommandChars characters. Empty when nothing is left.
std::string clean_reported_line(std::string_view line);

// The stored form of a command line: every word whose redacted value differs from its unquoted
// value is replaced by the redacted value, quoted when a shell needs quotes to read it as one
// word (in double quotes when the word was typed in them, else single); quotes, spacing and
// separators of the other words stay as typed. Each simple command (between ;, & and |) is redacted as an argument list of
// its own, so `cd x && curl -u me:pw` hides the password as `curl -u me:pw` alone would.
std::string cmdlog_clean_command(std::string_view text);

// The words of text split into simple commands as a shell would (quotes and backslashes
// honoured; commands end at line feed, ;, &, |, ( and )); empty commands are left out.
std::vector<std::vector<std::string>> shell_commands(std::string_view text);

// The words after claude's program word in the first simple command that runs claude (through
// env, exec, time, nohup, noglob, command, builtin and variable assignments too), or none.
std::optional<std::vector<std::string>> claude_arguments(std::string_view text);

}  // namespace ot::cmdlog
