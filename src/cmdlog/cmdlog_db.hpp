// Opening commands.db at start-up: where it lives, its schema, its mode and the 30-day
// retention. The set-up calls open_command_log once on the main thread and registers the
// result; tests open databases freely with open_cmdlog_db.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmdlog/command_log.hpp"
#include "core/sqlite.hpp"

namespace ot::cmdlog {

// Run whole every time the database is opened.
inline constexpr std::string_view kCmdlogSchema =
    "PRAGMA journal_mode=WAL;\n"
    "CREATE TABLE IF NOT EXISTS commands (\n"
    "  id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, pty INTEGER, window TEXT, session TEXT, "
    "terminal TEXT,\n"
    "  sandbox INTEGER, cwd TEXT, command TEXT NOT NULL, exit_code INTEGER, duration_ms INTEGER, "
    "source TEXT);\n"
    "CREATE INDEX IF NOT EXISTS commands_ts ON commands(ts);\n";

// Rows older than this are removed once per start: 30 days.
inline constexpr std::int64_t kCmdlogRetentionMs = 2'592'000'000;

inline constexpr std::string_view kInMemory = ":memory:";

// OT_CMDLOG_DB when set, valid UTF-8 and not empty; ":memory:" in a self-test run without
// OT_DATA_DIR; else commands.db in the data folder.
std::string cmdlog_db_path();

using OpenedCmdlogDb = core::OpenedDb;

// Creates the parent folder (0700), opens path, falling back to an in-memory database when the
// file can't be opened, read or written; narrows the file to mode 0600, runs the schema and
// deletes rows older than the retention before now_ms. Errors after the open are ignored. Fails
// only when not even an in-memory database opens.
std::expected<OpenedCmdlogDb, std::string> open_cmdlog_db(const std::string& path,
                                                          std::int64_t now_ms);

// The start-up step: the path from the environment, open_cmdlog_db with the wall clock, and the
// `CommandLog` on it. When not even an in-memory database opens, one "sqlite: ..." line goes to
// standard error and the process exits with status 1. The caller registers the result.
std::shared_ptr<CommandLog> open_command_log();

}  // namespace ot::cmdlog
