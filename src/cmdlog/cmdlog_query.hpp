// Reading commands.db for the Commands tab of the Audit log panel: the filter, its SQL (every
// value bound as a parameter) and the reply. Runs on the thread that delivers IPC requests and
// holds the database lock for all of one query's statements.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmdlog/command_log.hpp"

namespace ot::cmdlog {

inline constexpr std::int64_t kDefaultQueryLimit = 200;
inline constexpr std::int64_t kMaxQueryLimit = 5000;

struct CmdlogFilter {
  std::string text{};  // words that must each appear in command, cwd, session, terminal or source
  std::string session{};  // exact session name; empty for any
  std::string source{};   // "agent" for every agent, another text for that exact source; empty: any
  std::optional<std::int64_t> limit{};
};

// The filter from a JSON value: null or missing keys take the defaults, unknown keys are
// ignored. A value of the wrong type answers the reason (for the desktop shell's argument
// error).
std::expected<CmdlogFilter, std::string> parse_cmdlog_filter(const nlohmann::json& value);

// A word as a LIKE pattern matching it anywhere, literally: "\" "%" "_" escaped with "\".
std::string like_pattern(std::string_view word);

// {rows (newest first), total, rev, sessions, db}. Statement failures give an empty part, never
// an error.
nlohmann::json query_commands(CommandLog& log, const CmdlogFilter& filter);

}  // namespace ot::cmdlog
