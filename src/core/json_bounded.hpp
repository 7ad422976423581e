// The one parser of JSON that comes from outside the process (socket lines, the MCP bridge's
// input, the audit helper's stream, the page's messages, state files): nesting is refused while
// parsing, so no later copy, dump or walk of the value can run out of stack. Pure; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::core {

// Arrays and objects nested this deep are read; one more level is refused. Far above what any
// request, event or reply of ours holds.
inline constexpr int kMaxJsonDepth = 64;

// The value of text, or the reader's description of why it gives none: not JSON, or arrays and
// objects nested deeper than max_depth ("nesting deeper than 64 levels").
std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text,
                                                              int max_depth = kMaxJsonDepth);

// The same for readers that only tell JSON from not JSON.
std::optional<nlohmann::json> parse_bounded_json_value(std::string_view text,
                                                       int max_depth = kMaxJsonDepth);

// True for the ids a request may carry and its reply may echo: a string, a number or null.
// Anything else is never copied into a reply.
bool is_plain_json_id(const nlohmann::json& id);

}  // namespace ot::core
