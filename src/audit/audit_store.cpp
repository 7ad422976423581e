#include "audit/audit_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "audit/search_index.hpp"
#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/report.hpp"
#include "core/smoke.hpp"

namespace ot::audit {
namespace {

struct Migration {
  std::string_view table;
  std::string_view column;
  std::string_view type;
};

// Columns that builds before them lack; the schema batch leaves them out so that one path adds
// them everywhere.
constexpr Migration kMigrations[] = {
    {"processes", "precise", "INTEGER DEFAULT 0"},
    {"processes", "exit_status", "INTEGER"},
    {"connections", "precise", "INTEGER DEFAULT 0"},
};

constexpr std::string_view kRetention[] = {
    "DELETE FROM connections WHERE last_seen < ?1",
    "DELETE FROM files WHERE ts < ?1",
    "DELETE FROM security WHERE ts < ?1",
    "DELETE FROM processes WHERE COALESCE(exited, last_seen) < ?1",
};

constexpr std::string_view kCloseOpenRows[] = {
    "UPDATE processes SET exited = last_seen WHERE exited IS NULL",
    "UPDATE connections SET closed = last_seen WHERE closed IS NULL",
};

bool has_column(core::SqliteDb& db, std::string_view table, std::string_view column) {
  // Table names can't be parameters; these come from the fixed list above, never from outside.
  auto info = db.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!info) return false;
  for (;;) {
    auto row = info->step();
    if (!row || !*row) return false;
    if (info->column_text(1) == column) return true;
  }
}

void add_missing_columns(core::SqliteDb& db) {
  for (const Migration& m : kMigrations) {
    if (has_column(db, m.table, m.column)) continue;
    (void)db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", m.table, m.column, m.type));
  }
}

void run_with_cutoff(core::SqliteDb& db, std::string_view sql, std::int64_t cutoff) {
  auto statement = db.prepare(sql);
  if (!statement || !statement->bind_int64(1, cutoff)) return;
  (void)statement->run();
}

void prepare_audit_db(core::SqliteDb& db, std::int64_t now_ms) {
  (void)db.exec(kAuditSchema);
  (void)db.exec(kAuditQueryIndexes);
  add_missing_columns(db);
  const std::int64_t cutoff = now_ms - kRetentionMs;
  for (std::string_view sql : kRetention) run_with_cutoff(db, sql, cutoff);
  // No collector runs yet, so every open row belongs to an earlier run that ended.
  for (std::string_view sql : kCloseOpenRows) (void)db.exec(sql);
  // A small file gets its search index now; a larger one from open_audit_store's thread, and
  // searches read every row until it is whole. A failure leaves searches on that old path.
  auto left = prepare_search_index(db);
  if (left && *left <= kSearchIndexInlineRows) {
    while (left && *left > 0) left = build_search_index_step(db, kSearchIndexInlineRows);
  }
}

std::int64_t wall_clock_ms() {
  // The shared clock answers unsigned milliseconds; stored times are signed 64-bit, and the
  // value fits for the next 292 million years.
  return static_cast<std::int64_t>(core::now_ms());
}

}  // namespace

std::string audit_db_path() {
  if (auto path = core::env_utf8_nonempty("OT_AUDIT_DB")) return *path;
  if (core::is_smoke() && !core::env_nonempty("OT_DATA_DIR")) return std::string(kInMemoryPath);
  const std::filesystem::path dir = core::data_dir();
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return (dir / "audit.db").string();
}

std::string audit_helper_socket_path() {
  if (auto path = core::env_utf8_nonempty("OT_AUDIT_HELPER_SOCK")) return *path;
  return std::string(kDefaultHelperSocket);
}

std::expected<OpenedAuditDb, std::string> open_audit_db(const std::string& path,
                                                        std::int64_t now_ms) {
  auto opened = core::open_private_db(path);
  if (!opened) return std::unexpected(opened.error());
  // Every connection to the file opens here: its writers run the search index's triggers.
  if (auto registered = register_search_tokenizer(opened->db); !registered) {
    core::report_line(fmt::format("audit: {}; searches read every row", registered.error()));
  }
  prepare_audit_db(opened->db, now_ms);
  return std::move(*opened);
}

std::shared_ptr<Audit> open_audit_store() {
  const std::int64_t now = wall_clock_ms();
  auto opened = open_audit_db(audit_db_path(), now);
  if (!opened) {
    core::report_line(fmt::format(
        "sqlite: the audit log couldn't open even an in-memory database ({})", opened.error()));
    std::exit(1);
  }
  auto audit = std::make_shared<Audit>(std::move(opened->path), std::move(opened->db),
                                       audit_helper_socket_path(), now);
  if (!search_index_ready(*audit->connection()->lock())) {
    start_search_index_build(audit->connection(), audit->search_index());
  }
  return audit;
}

}  // namespace ot::audit
