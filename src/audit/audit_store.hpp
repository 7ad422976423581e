// Opening audit.db at start-up: where it lives, its schema and the columns older files lack, the
// 30-day retention and the closing of rows an earlier run left open. The set-up calls
// open_audit_store once on the main thread and registers the result; tests open stores freely.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "audit/audit_state.hpp"
#include "core/sqlite.hpp"

namespace ot::audit {

// The process and terminal a file or security event came from: both tables carry the same columns.
#define OT_AUDIT_EVENT_SOURCE_COLUMNS \
  "  proc_id INTEGER,\n"              \
  "  pid INTEGER,\n"                  \
  "  process TEXT,\n"                 \
  "  exe TEXT,\n"                     \
  "  pty_id INTEGER,\n"               \
  "  window TEXT,\n"                  \
  "  session TEXT,\n"                 \
  "  terminal TEXT,\n"                \
  "  sandbox INTEGER DEFAULT 0,\n"

// Journal settings, then the four tables and eight indexes, each only when missing, so the batch
// is harmless on an existing database. The columns added later (precise, exit_status) are left to
// the migrations, which serve new and old files alike. Left unformatted so the shared columns
// stay on lines of their own.
// clang-format off
inline constexpr std::string_view kAuditSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS processes (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  pid INTEGER,\n"
    "  ppid INTEGER,\n"
    "  started INTEGER,\n"
    "  pty_id INTEGER,\n"
    "  window TEXT,\n"
    "  session TEXT,\n"
    "  terminal TEXT,\n"
    "  sandbox INTEGER DEFAULT 0,\n"
    "  name TEXT,\n"
    "  exe TEXT,\n"
    "  cmdline TEXT,\n"
    "  cwd TEXT,\n"
    "  is_shell INTEGER DEFAULT 0,\n"
    "  first_seen INTEGER,\n"
    "  last_seen INTEGER,\n"
    "  exited INTEGER,\n"
    "  bytes_in INTEGER,\n"
    "  bytes_out INTEGER\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS connections (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  proc_id INTEGER REFERENCES processes(id),\n"
    "  pid INTEGER,\n"
    "  process TEXT,\n"
    "  pty_id INTEGER,\n"
    "  window TEXT,\n"
    "  session TEXT,\n"
    "  terminal TEXT,\n"
    "  sandbox INTEGER DEFAULT 0,\n"
    "  proto TEXT,\n"
    "  family INTEGER,\n"
    "  local_ip TEXT,\n"
    "  local_port INTEGER,\n"
    "  remote_ip TEXT,\n"
    "  remote_port INTEGER,\n"
    "  direction TEXT,\n"
    "  state TEXT,\n"
    "  host TEXT,\n"
    "  host_source TEXT,\n"
    "  first_seen INTEGER,\n"
    "  last_seen INTEGER,\n"
    "  closed INTEGER,\n"
    "  bytes_in INTEGER,\n"
    "  bytes_out INTEGER\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS files (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  ts INTEGER,\n"
    OT_AUDIT_EVENT_SOURCE_COLUMNS
    "  kind TEXT,\n"
    "  path TEXT,\n"
    "  path2 TEXT,\n"
    "  sensitive TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS security (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  ts INTEGER,\n"
    "  event TEXT,\n"
    "  category TEXT,\n"
    "  severity TEXT,\n"
    "  summary TEXT,\n"
    OT_AUDIT_EVENT_SOURCE_COLUMNS
    "  scope TEXT,\n"
    "  detail TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS processes_seen ON processes(first_seen);\n"
    "CREATE INDEX IF NOT EXISTS processes_pid ON processes(pid);\n"
    "CREATE INDEX IF NOT EXISTS connections_seen ON connections(first_seen);\n"
    "CREATE INDEX IF NOT EXISTS connections_proc ON connections(proc_id);\n"
    "CREATE INDEX IF NOT EXISTS connections_remote ON connections(remote_ip, remote_port);\n"
    "CREATE INDEX IF NOT EXISTS files_ts ON files(ts);\n"
    "CREATE INDEX IF NOT EXISTS files_proc ON files(proc_id);\n"
    "CREATE INDEX IF NOT EXISTS security_ts ON security(ts);\n";
// clang-format on

#undef OT_AUDIT_EVENT_SOURCE_COLUMNS

// Indexes for the Audit log panel's reads, beside the eight above: each kind's session filter
// and the connections' Protocol and Direction selects (alone and together) in time order, the
// File activity select (reads by kind, sensitive paths by a partial index), and the session
// list (covered by processes_session_seen). Without them, on a month of records, these pages, their
// counts and the session list that every query sends each scan a whole table. Created once; on
// an older file the first start after an upgrade builds them.
inline constexpr std::string_view kAuditQueryIndexes =
    "CREATE INDEX IF NOT EXISTS processes_session_seen ON processes(session, first_seen);\n"
    "CREATE INDEX IF NOT EXISTS connections_session_seen ON connections(session, first_seen);\n"
    "CREATE INDEX IF NOT EXISTS connections_proto_seen ON connections(proto, first_seen);\n"
    "CREATE INDEX IF NOT EXISTS connections_direction_seen ON connections(direction, first_seen);\n"
    "CREATE INDEX IF NOT EXISTS files_session_ts ON files(session, ts);\n"
    "CREATE INDEX IF NOT EXISTS security_session_ts ON security(session, ts);\n"
    "CREATE INDEX IF NOT EXISTS connections_proto_direction_seen ON connections(proto, "
    "direction, first_seen);\n"
    "CREATE INDEX IF NOT EXISTS files_kind_ts ON files(kind, ts);\n"
    "CREATE INDEX IF NOT EXISTS files_sensitive_ts ON files(ts) WHERE sensitive IS NOT NULL;\n";

// Rows older than this are removed at start-up: 30 days.
inline constexpr std::int64_t kRetentionMs = 2'592'000'000;

inline constexpr std::string_view kDefaultHelperSocket =
    "/var/run/com.vantrel.ombrelterminal.audit.sock";

// OT_AUDIT_DB when set and not empty; ":memory:" in a self-test run without OT_DATA_DIR; else
// audit.db in the data folder, which is created with its parents when missing (failure ignored).
std::string audit_db_path();

// OT_AUDIT_HELPER_SOCK when set and not empty, else the system-wide helper socket.
std::string audit_helper_socket_path();

using OpenedAuditDb = core::OpenedDb;

// Opens path, or an in-memory database when the file can't be opened, read or written; then
// narrows the file to mode 0600, runs the schema and migrations, drops rows older than the
// retention before now_ms and closes the rows left open. Every statement's failure is ignored.
// Fails only when not even an in-memory database opens. The only way the program opens the
// file: it also gives the connection the search index's tokenizer, without which no row can be
// written.
std::expected<OpenedAuditDb, std::string> open_audit_db(const std::string& path,
                                                        std::int64_t now_ms);

// The start-up step: the path from the environment, open_audit_db, and `Audit` made with the
// helper socket path. When not even an in-memory database opens, one "sqlite: ..." line goes to
// standard error and the process exits with status 1. The caller registers the result.
std::shared_ptr<Audit> open_audit_store();

}  // namespace ot::audit
