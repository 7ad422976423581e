// Host names a command line mentions, and the host-name text rule they pass. Pure functions;
// the collectors call them once per program run and the host-name thread uses the rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::audit {

// An IPv4 or IPv6 address text, or a dotted name of ASCII letters, digits and "-" whose last
// label is at least two letters.
bool is_host_name(std::string_view text);

// True when the text exists, is longer than one byte and is all ASCII letters.
bool is_ascii_letters(std::optional<std::string_view> text);

// The host names in an argument vector (program first), lower-cased, each once, in order.
std::vector<std::string> hosts_from_command_line(const std::vector<std::string>& args);

}  // namespace ot::audit
