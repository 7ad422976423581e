// The command-log scanner: turns the OSC 7337 records in a terminal's output into rows of
// commands.db. Each terminal's reader thread calls cmdlog_scan for every chunk it reads, before
// the chunk goes to the page; scans of different terminals take turns on the pending lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cmdlog/command_log.hpp"

namespace ot::cmdlog {

// Scans one chunk of terminal id's output. Records count only with the terminal's own token:
// "cmd" inserts a row (and notes a Claude Code run), "end" closes the open row with its exit
// code and duration, "lan" marks a VM terminal unreachable. A terminal without a token is not
// scanned. Rows go to the log's writer, so a scan never waits for the database.
void cmdlog_scan(CommandLog& log, std::uint32_t id, std::string_view bytes);

// cmdlog_note_typed: text an agent types into terminal id, so the command it starts is logged
// with the source "agent:<client>".
void cmdlog_note_typed(CommandLog& log, std::uint32_t id, std::string_view client,
                       std::string_view text);

// cmdlog_token: the terminal's command-log token, or none.
std::optional<std::string> cmdlog_token(CommandLog& log, std::uint32_t id);

// An end record's status: a signed 64-bit decimal with an optional sign, after trimming; none
// when missing, empty, malformed or out of range.
std::optional<std::int64_t> parse_exit_status(std::optional<std::string_view> field);

}  // namespace ot::cmdlog
