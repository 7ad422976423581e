// Claude Code runs as the command log notes them, and the conversation id a claude command line
// names. Pure helpers; any thread. Callers: the scanner, the terminal info and Recent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::cmdlog {

struct ClaudeRun {
  std::optional<std::int64_t> ended;  // ms since 1970; none while the run goes on
  std::string cwd;                    // the folder it started in
  std::optional<std::string> id;      // the conversation the command line named, lower case
  std::int64_t started = 0;           // ms since 1970
  bool operator==(const ClaudeRun&) const = default;
};

// How long an ended run is kept, and how many runs a terminal keeps.
inline constexpr std::int64_t kClaudeRunKeepMs = 604'800'000;
inline constexpr std::size_t kClaudeRunsPerTerminal = 32;

// 36 characters: hexadecimal digits (either case) with "-" at positions 8, 13, 18 and 23.
bool is_uuid(std::string_view text);

// The words after claude's program word: the first UUID given to -r, --resume or --session-id
// (also as --resume=<id>, --session-id=<id>), in lower case; values that are not UUIDs are
// passed over.
std::optional<std::string> claude_args_id(const std::vector<std::string>& words);

}  // namespace ot::cmdlog
