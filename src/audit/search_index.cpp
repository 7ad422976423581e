// Every statement here is built from the fixed table below; nothing from outside reaches the
// text of a statement.
#include "audit/search_index.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/report.hpp"
#include "core/utf8.hpp"

namespace ot::audit {
namespace {

struct Searched {
  std::string_view column;
  bool number = false;  // searched as its decimal text, as CAST(... AS TEXT) gives it
};

// One kind's table and the columns its searches read, in the order the queries name them.
// Connections and file events are found by their process's command line too: their index rows
// carry it, and the process's triggers write them again when it changes.
struct IndexedTable {
  std::string_view table;
  std::string_view index;
  std::span<const Searched> text;
  bool process_cmdline = false;
};

constexpr Searched kProcessText[] = {{"name"},    {"exe"},      {"cmdline"},   {"cwd"},
                                     {"session"}, {"terminal"}, {"pid", true}, {"ppid", true}};
constexpr Searched kConnectionText[] = {{"process"},   {"host"},
                                        {"remote_ip"}, {"remote_port", true},
                                        {"local_ip"},  {"local_port", true},
                                        {"session"},   {"terminal"},
                                        {"state"},     {"proto"},
                                        {"direction"}, {"pid", true}};
constexpr Searched kFileText[] = {{"path"},    {"path2"},    {"process"},   {"exe"},      {"kind"},
                                  {"session"}, {"terminal"}, {"sensitive"}, {"pid", true}};
constexpr Searched kSecurityText[] = {{"summary"},  {"event"},  {"category"},
                                      {"process"},  {"exe"},    {"session"},
                                      {"terminal"}, {"detail"}, {"pid", true}};

constexpr IndexedTable kTables[] = {
    {"processes", "processes_search", kProcessText},
    {"connections", "connections_search", kConnectionText, true},
    {"files", "files_search", kFileText, true},
    {"security", "security_search", kSecurityText},
};

// Rows indexed per turn of the store's lock: a few tens of milliseconds.
constexpr std::int64_t kBuildTurnRows = 2'000;

// The searched columns of a row (`row` is "new." or the table's name and a dot) as one text,
// joined by line breaks: a search word holds no white space, so it can never match across two
// columns. ASCII letters are lowered (SQLite's lower() touches no other letter), as LIKE ignores
// their case and nothing else's; a BLOB counts as empty, as LIKE never matches one.
std::string row_text(const IndexedTable& t, std::string_view row) {
  std::string text = "lower(";
  for (std::size_t i = 0; i < t.text.size(); ++i) {
    if (i) text += " || char(10) || ";
    text += t.text[i].number
                ? fmt::format("coalesce(CAST({}{} AS TEXT), '')", row, t.text[i].column)
                : fmt::format("iif(typeof({0}{1}) = 'blob', '', coalesce({0}{1}, ''))", row,
                              t.text[i].column);
  }
  if (t.process_cmdline) {
    text += fmt::format(
        " || char(10) || coalesce((SELECT iif(typeof(x.cmdline) = 'blob', '', x.cmdline) FROM "
        "processes x "
        "WHERE x.id = {}proc_id), '')",
        row);
  }
  return text + ")";
}

std::string row_values(const IndexedTable& t, std::string_view row) {
  return fmt::format("{}id, {}", row, row_text(t, row));
}

// Writes the index rows of t's records of one process again: its command line changed, came or
// went. `process` is "new." or "old.".
std::string reindex_of_process(const IndexedTable& t, std::string_view process) {
  const std::string row = fmt::format("{}.", t.table);
  return fmt::format(
      "INSERT OR REPLACE INTO {} (rowid, text) SELECT {} FROM {} WHERE proc_id = {}id;", t.index,
      row_values(t, row), t.table, process);
}

std::string reindex_of_process(std::string_view process) {
  std::string sql;
  for (const IndexedTable& t : kTables) {
    if (t.process_cmdline) sql += " " + reindex_of_process(t, process);
  }
  return sql;
}

// The index tables, the triggers that keep them and the build's notes on what is left. The
// triggers replace rather than insert: a row the background build reached first is simply
// written again with its values of now.
std::string index_schema() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS search_index_build (name TEXT PRIMARY KEY, next_id INTEGER NOT "
      "NULL, last_id INTEGER NOT NULL);\n";
  for (const IndexedTable& t : kTables) {
    std::string watched = "id";
    for (const Searched& s : t.text) watched += fmt::format(", {}", s.column);
    if (t.process_cmdline) watched += ", proc_id";
    sql += fmt::format(
        "CREATE VIRTUAL TABLE IF NOT EXISTS {1} USING fts5(text, tokenize = 'trigram "
        "case_sensitive 1', columnsize = 0);\n"
        "INSERT OR IGNORE INTO search_index_build SELECT '{0}', 1, coalesce(max(id), 0) FROM "
        "{0};\n"
        "CREATE TRIGGER IF NOT EXISTS {1}_insert AFTER INSERT ON {0} BEGIN INSERT OR REPLACE "
        "INTO {1} (rowid, text) VALUES ({2});{4} END;\n"
        "CREATE TRIGGER IF NOT EXISTS {1}_update AFTER UPDATE OF {3} ON {0} BEGIN DELETE FROM {1} "
        "WHERE rowid = old.id; INSERT OR REPLACE INTO {1} (rowid, text) VALUES ({2}); END;\n"
        "CREATE TRIGGER IF NOT EXISTS {1}_delete AFTER DELETE ON {0} BEGIN DELETE FROM {1} WHERE "
        "rowid = old.id;{5} END;\n",
        t.table, t.index, row_values(t, "new."), watched,
        t.table == "processes" ? reindex_of_process("new.") : "",
        t.table == "processes" ? reindex_of_process("old.") : "");
  }
  sql +=
      "CREATE TRIGGER IF NOT EXISTS processes_search_cmdline AFTER UPDATE OF cmdline ON processes "
      "WHEN old.cmdline IS NOT new.cmdline BEGIN" +
      reindex_of_process("new.") + " END;\n";
  return sql;
}

const IndexedTable* table_named(std::string_view name) {
  for (const IndexedTable& t : kTables) {
    if (t.table == name) return &t;
  }
  return nullptr;
}

std::expected<std::int64_t, std::string> single_integer(core::SqliteDb& db, std::string_view sql) {
  auto s = db.prepare(sql);
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  return *row ? s->column_int64(0) : 0;
}

std::expected<std::int64_t, std::string> rows_left(core::SqliteDb& db) {
  return single_integer(
      db, "SELECT coalesce(sum(max(last_id - next_id + 1, 0)), 0) FROM search_index_build");
}

// With nothing left, the notes go and the file is marked whole, in the caller's transaction.
std::expected<std::int64_t, std::string> finish_when_done(core::SqliteDb& db) {
  auto left = rows_left(db);
  if (!left || *left > 0) return left;
  auto done = db.exec(
      fmt::format("DROP TABLE search_index_build; PRAGMA user_version = {};", kSearchIndexVersion));
  if (!done) return std::unexpected(done.error());
  return 0;
}

// Runs body inside one write transaction, rolled back when it fails.
template <class Body>
std::expected<std::int64_t, std::string> in_transaction(core::SqliteDb& db, Body body) {
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  std::expected<std::int64_t, std::string> result = body();
  if (result) {
    if (auto committed = db.exec("COMMIT"); !committed) result = std::unexpected(committed.error());
  }
  if (!result) (void)db.exec("ROLLBACK");
  return result;
}

std::expected<std::int64_t, std::string> index_range(core::SqliteDb& db, const IndexedTable& t,
                                                     std::int64_t first, std::int64_t last) {
  auto insert = db.prepare(
      fmt::format("INSERT OR REPLACE INTO {} (rowid, text) SELECT {} FROM {} WHERE id BETWEEN "
                  "?1 AND ?2",
                  t.index, row_values(t, fmt::format("{}.", t.table)), t.table));
  if (!insert) return std::unexpected(insert.error());
  auto update = db.prepare("UPDATE search_index_build SET next_id = ?2 + 1 WHERE name = ?1");
  if (!update) return std::unexpected(update.error());
  if (auto b = insert->bind_int64(1, first); !b) return std::unexpected(b.error());
  if (auto b = insert->bind_int64(2, last); !b) return std::unexpected(b.error());
  if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
  if (auto b = update->bind_text(1, t.table); !b) return std::unexpected(b.error());
  if (auto b = update->bind_int64(2, last); !b) return std::unexpected(b.error());
  if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
  return last - first + 1;
}

}  // namespace

bool search_index_ready(core::SqliteDb& db) {
  auto version = db.prepare_cached("PRAGMA user_version");
  if (!version) return false;
  auto row = version->step();
  return row && *row && version->column_int64(0) >= kSearchIndexVersion;
}

std::expected<std::int64_t, std::string> prepare_search_index(core::SqliteDb& db) {
  if (search_index_ready(db)) return 0;
  return in_transaction(db, [&]() -> std::expected<std::int64_t, std::string> {
    if (auto made = db.exec(index_schema()); !made) return std::unexpected(made.error());
    return finish_when_done(db);
  });
}

std::expected<std::int64_t, std::string> build_search_index_step(core::SqliteDb& db,
                                                                 std::int64_t rows) {
  if (search_index_ready(db)) return 0;
  return in_transaction(db, [&]() -> std::expected<std::int64_t, std::string> {
    auto next = db.prepare(
        "SELECT name, next_id, last_id FROM search_index_build WHERE next_id <= last_id ORDER BY "
        "name LIMIT 1");
    if (!next) return std::unexpected(next.error());
    auto row = next->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      const IndexedTable* t = table_named(next->column_text(0).value_or(""));
      if (t == nullptr) return std::unexpected("the search index names an unknown table");
      const std::int64_t first = next->column_int64(1);
      const std::int64_t last =
          std::min(next->column_int64(2), first + std::max<std::int64_t>(rows, 1) - 1);
      next->reset();
      if (auto indexed = index_range(db, *t, first, last); !indexed) return indexed;
    }
    return finish_when_done(db);
  });
}

void build_search_index(core::Guarded<core::SqliteDb>& connection, SearchIndexProgress& progress) {
  using Clock = std::chrono::steady_clock;
  progress.building = true;
  std::expected<std::int64_t, std::string> left = prepare_search_index(*connection.lock());
  if (left) progress.total = progress.done + *left;
  while (left && *left > 0) {
    const auto begun = Clock::now();
    std::expected<std::int64_t, std::string> now_left =
        build_search_index_step(*connection.lock(), kBuildTurnRows);
    if (now_left) progress.done += std::max<std::int64_t>(*left - *now_left, 0);
    left = std::move(now_left);
    // The collectors and the panel get the store for at least as long as the turn held it.
    std::this_thread::sleep_for(Clock::now() - begun);
  }
  if (!left) {
    core::report_line(fmt::format(
        "audit: the search index couldn't be built ({}); searches read every row", left.error()));
  }
  progress.building = false;
}

void start_search_index_build(std::shared_ptr<core::Guarded<core::SqliteDb>> connection,
                              std::shared_ptr<SearchIndexProgress> progress) {
  progress->building = true;
  // Detached like the program's other background loops: the references it holds keep the
  // connection alive, and an unfinished build resumes at the next start.
  std::thread([connection = std::move(connection), progress = std::move(progress)] {
    build_search_index(*connection, *progress);
  }).detach();
}

std::string search_index_query(std::string_view word) {
  if (!core::is_utf8(word) || core::code_points(word).size() < kSearchIndexMinChars) return {};
  std::string query = "\"";
  for (char c : word) {
    if (c == '"') query += '"';
    query += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return query + '"';
}

}  // namespace ot::audit
