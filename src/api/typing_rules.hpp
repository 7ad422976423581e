// The small rules of the typing methods: which values name a terminal, the clamps of their
// numbers, what ask mode lets through, which shells run_command can watch and the exact line it
// types. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::api {

inline constexpr std::size_t kAskModeLimit = 1000;

// A non-negative integer below 2^32; anything else names no terminal.
std::optional<std::uint32_t> terminal_id(const nlohmann::json& value);

// The refusal of a text an agent in ask mode wants typed, or none when it may be shown whole.
std::optional<std::string> ask_mode_text_error(std::string_view text);

// run_command's wait: a number of seconds within 1 … 3600, else 60 s.
std::chrono::milliseconds run_timeout(const nlohmann::json& value);
// read_terminal's line count: 1 for 0, at most 5000, 80 for anything but a non-negative integer.
std::size_t read_line_count(const nlohmann::json& value);

// Whether run_command can see a command end in this shell (by its file name) without the
// shell integration: the POSIX shells, whose `$?` and printf the long form relies on.
bool posix_shell_name(std::string_view name);

// The line typed for run_command, without its carriage return: the short form calls the
// integration's function, the long form prints the completion record itself.
std::string typed_command_line(std::string_view command, std::string_view marker, bool short_form);

}  // namespace ot::api
