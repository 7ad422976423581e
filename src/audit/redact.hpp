// Hides secrets in command lines before they are stored: the audit log's cmdline column and the
// command log of the terminals. Pure text functions without state; any thread, any caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ot::audit {

// What a secret becomes.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// True when text, lower-cased, names a secret ("token", "password", "key", ...) and does not
// contain "author" (so --author and Authorization-like option names stay readable).
bool is_secret_name(std::string_view text);

// One piece of a URL query: "name=value" with a secret name and a non-empty value becomes
// "name=[REDACTED]"; anything else is returned unchanged.
std::string redact_value(std::string_view piece);

// An argument vector (program first) mapped to one of the same length, each argument unchanged
// or with its secret part replaced by "[REDACTED]": values of secret options and of the options
// that carry credentials or headers (given apart, after "=" or attached to the letter), secret
// assignments, URL passwords and query parameters, authorization and cookie headers, mysql's
// -p<password>, sshpass's -p and docker login's -p.
std::vector<std::string> redact_command_line(const std::vector<std::string>& args);

// The argument as a shell reads it back: unchanged when made only of safe characters, else
// single-quoted ("''" for the empty argument).
std::string quote_argument(std::string_view arg);

// The audit log's cmdline text: the redacted arguments, each quoted, joined by single spaces.
std::string redacted_command_text(const std::vector<std::string>& args);

}  // namespace ot::audit
