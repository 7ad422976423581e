// Every statement here is built from the fixed table below; nothing from outside reaches the
// text of a statement.
#include "audit/search_index.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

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
  std::string_view pairs;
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
    {"processes", "processes_search", "processes_search_pairs", kProcessText},
    {"connections", "connections_search", "connections_search_pairs", kConnectionText, true},
    {"files", "files_search", "files_search_pairs", kFileText, true},
    {"security", "security_search", "security_search_pairs", kSecurityText},
};

// The file's user_version once the trigram tables are whole; the pairs tables come after them.
constexpr std::int64_t kTrigramsVersion = 1;

// The tokenizer of the pairs tables, registered on each connection.
constexpr const char* kPairsTokenizer = "char_pairs";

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

// The pairs table holds, for each row the trigram table holds and the pairs build has reached,
// exactly that row's trigram text: a contentless table forgets what it indexed, and taking a row
// out needs the same text again. So each change to a trigram row is taken out of the pairs
// table first, with the trigram table's text of then, and put back after.
std::string pairs_reached(const IndexedTable& t, std::string_view id) {
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM search_pairs_build b WHERE b.name = '{}' AND {} BETWEEN "
      "b.next_id AND b.last_id)",
      t.table, id);
}

// The text is read from the trigram table's own store of it (FTS5's `_content` table, columns
// id and c0): a plain lookup by id, with no full-text cursor to open. `rows` is "c.id = new.id", or
// a process's "r.proc_id = new.id" with its records as r; no IN (SELECT ...), which would build a
// temporary table at every trigger.
std::string pairs_source(const IndexedTable& t, std::string_view rows) {
  const bool of_process = rows.starts_with("r.");
  return fmt::format("FROM {}{}_content c{} WHERE {} AND {}",
                     of_process ? fmt::format("{} r CROSS JOIN ", t.table) : "", t.index,
                     of_process ? " ON c.id = r.id" : "", rows, pairs_reached(t, "c.id"));
}

std::string pairs_remove(const IndexedTable& t, std::string_view rows) {
  return fmt::format(" INSERT INTO {0} ({0}, rowid, text) SELECT 'delete', c.id, c.c0 {1};",
                     t.pairs, pairs_source(t, rows));
}

std::string pairs_add(const IndexedTable& t, std::string_view rows) {
  return fmt::format(" INSERT INTO {} (rowid, text) SELECT c.id, c.c0 {};", t.pairs,
                     pairs_source(t, rows));
}

// Writes the index rows of t's records of one process again: its command line changed, came or
// went. `process` is "new." or "old.".
std::string reindex_of_process(const IndexedTable& t, std::string_view process) {
  const std::string row = fmt::format("{}.", t.table);
  const std::string rows = fmt::format("r.proc_id = {}id", process);
  return pairs_remove(t, rows) +
         fmt::format(
             " INSERT OR REPLACE INTO {} (rowid, text) SELECT {} FROM {} WHERE proc_id = {}id;",
             t.index, row_values(t, row), t.table, process) +
         pairs_add(t, rows);
}

std::string reindex_of_process(std::string_view process) {
  std::string sql;
  for (const IndexedTable& t : kTables) {
    if (t.process_cmdline) sql += reindex_of_process(t, process);
  }
  return sql;
}

// The trigram tables and the build's notes on what they lack.
std::string trigram_tables() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS search_index_build (name TEXT PRIMARY KEY, next_id INTEGER NOT "
      "NULL, last_id INTEGER NOT NULL);\n";
  for (const IndexedTable& t : kTables) {
    sql += fmt::format(
        "CREATE VIRTUAL TABLE IF NOT EXISTS {1} USING fts5(text, tokenize = 'trigram "
        "case_sensitive 1', columnsize = 0);\n"
        "INSERT OR IGNORE INTO search_index_build SELECT '{0}', 1, coalesce(max(id), 0) FROM "
        "{0};\n",
        t.table, t.index);
  }
  return sql;
}

// The pairs tables of one- and two-character words: every character of a row's text, and every
// two in a row within a column. Positions aren't kept (one token is the whole word) and neither
// is the text (the trigram table has it). Their notes stay while triggers read them, empty once
// whole. A writer's statement runs in a savepoint, at which FTS5 writes its pending rows out as a
// segment of their own: merged 16 at a time rather than 4, those cost writers a third less.
std::string pairs_tables() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS search_pairs_build (name TEXT PRIMARY KEY, next_id INTEGER NOT "
      "NULL, last_id INTEGER NOT NULL) WITHOUT ROWID;\n";
  for (const IndexedTable& t : kTables) {
    sql += fmt::format(
        "CREATE VIRTUAL TABLE IF NOT EXISTS {1} USING fts5(text, content = '', tokenize = '{2}', "
        "detail = none, columnsize = 0);\n"
        "INSERT OR IGNORE INTO search_pairs_build SELECT '{0}', 1, coalesce(max(id), 0) FROM "
        "{0};\n"
        "INSERT INTO {1} ({1}, rank) VALUES ('automerge', 16);\n",
        t.table, t.pairs, kPairsTokenizer);
  }
  return sql;
}

// The triggers that keep both tables, made anew over those of a file indexed before the pairs
// tables. They replace rather than insert: a row the background build reached first is simply
// written again with its values of now, and a row an INSERT OR REPLACE wrote over is taken out
// of the pairs table before its new text goes in.
std::string index_triggers() {
  std::string sql;
  for (const IndexedTable& t : kTables) {
    std::string watched = "id";
    for (const Searched& s : t.text) watched += fmt::format(", {}", s.column);
    if (t.process_cmdline) watched += ", proc_id";
    sql += fmt::format(
        "DROP TRIGGER IF EXISTS {1}_insert; DROP TRIGGER IF EXISTS {1}_update; DROP TRIGGER IF "
        "EXISTS {1}_delete;\n"
        "CREATE TRIGGER {1}_insert AFTER INSERT ON {0} BEGIN{6} INSERT OR REPLACE INTO {1} "
        "(rowid, text) VALUES ({2});{7}{4} END;\n"
        "CREATE TRIGGER {1}_update AFTER UPDATE OF {3} ON {0} BEGIN{8} DELETE FROM {1} WHERE "
        "rowid = old.id; INSERT OR REPLACE INTO {1} (rowid, text) VALUES ({2});{7} END;\n"
        "CREATE TRIGGER {1}_delete AFTER DELETE ON {0} BEGIN{8} DELETE FROM {1} WHERE rowid = "
        "old.id;{5} END;\n",
        t.table, t.index, row_values(t, "new."), watched,
        t.table == "processes" ? reindex_of_process("new.") : "",
        t.table == "processes" ? reindex_of_process("old.") : "", pairs_remove(t, "c.id = new.id"),
        pairs_add(t, "c.id = new.id"), pairs_remove(t, "c.id = old.id"));
  }
  sql +=
      "DROP TRIGGER IF EXISTS processes_search_cmdline;\n"
      "CREATE TRIGGER processes_search_cmdline AFTER UPDATE OF cmdline ON processes WHEN "
      "old.cmdline IS NOT new.cmdline BEGIN" +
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

std::int64_t user_version(core::SqliteDb& db) {
  auto version = db.prepare_cached("PRAGMA user_version");
  if (!version) return 0;
  auto row = version->step();
  return row && *row ? version->column_int64(0) : 0;
}

// `notes` is search_index_build or search_pairs_build.
std::expected<std::int64_t, std::string> rows_left(core::SqliteDb& db, std::string_view notes) {
  return single_integer(
      db, fmt::format("SELECT coalesce(sum(max(last_id - next_id + 1, 0)), 0) FROM {}", notes));
}

// The trigram tables come whole first (the pairs build reads their text), then the pairs
// tables; each step marks the file, in the caller's transaction. Answers the rows left of both.
std::expected<std::int64_t, std::string> finish_when_done(core::SqliteDb& db) {
  std::int64_t trigrams_left = 0;
  if (user_version(db) < kTrigramsVersion) {
    auto left = rows_left(db, "search_index_build");
    if (!left) return left;
    trigrams_left = *left;
    if (trigrams_left == 0) {
      auto done = db.exec(fmt::format("DROP TABLE search_index_build; PRAGMA user_version = {};",
                                      kTrigramsVersion));
      if (!done) return std::unexpected(done.error());
    }
  }
  auto pairs_left = rows_left(db, "search_pairs_build");
  if (!pairs_left) return pairs_left;
  if (trigrams_left == 0 && *pairs_left == 0) {
    auto done = db.exec(fmt::format("DELETE FROM search_pairs_build; PRAGMA user_version = {};",
                                    kSearchIndexVersion));
    if (!done) return std::unexpected(done.error());
  }
  return trigrams_left + *pairs_left;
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

// Runs insert (rows ?1 to ?2) and moves the notes past them.
std::expected<void, std::string> index_range(core::SqliteDb& db, std::string_view insert_sql,
                                             std::string_view notes, const IndexedTable& t,
                                             std::int64_t first, std::int64_t last) {
  auto insert = db.prepare(insert_sql);
  if (!insert) return std::unexpected(insert.error());
  auto update = db.prepare(fmt::format("UPDATE {} SET next_id = ?2 + 1 WHERE name = ?1", notes));
  if (!update) return std::unexpected(update.error());
  if (auto b = insert->bind_int64(1, first); !b) return std::unexpected(b.error());
  if (auto b = insert->bind_int64(2, last); !b) return std::unexpected(b.error());
  if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
  if (auto b = update->bind_text(1, t.table); !b) return std::unexpected(b.error());
  if (auto b = update->bind_int64(2, last); !b) return std::unexpected(b.error());
  if (auto ran = update->run(); !ran) return ran;
  return {};
}

// Indexes up to `rows` rows of the first table the notes say is unfinished. False when none is.
std::expected<bool, std::string> index_next(core::SqliteDb& db, std::string_view notes,
                                            std::int64_t rows) {
  auto next = db.prepare(
      fmt::format("SELECT name, next_id, last_id FROM {} WHERE next_id <= last_id ORDER BY name "
                  "LIMIT 1",
                  notes));
  if (!next) return std::unexpected(next.error());
  auto row = next->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  const IndexedTable* t = table_named(next->column_text(0).value_or(""));
  if (t == nullptr) return std::unexpected("the search index names an unknown table");
  const std::int64_t first = next->column_int64(1);
  const std::int64_t last =
      std::min(next->column_int64(2), first + std::max<std::int64_t>(rows, 1) - 1);
  next->reset();
  const std::string insert =
      notes == "search_index_build"
          ? fmt::format(
                "INSERT OR REPLACE INTO {} (rowid, text) SELECT {} FROM {} WHERE id BETWEEN ?1 "
                "AND ?2",
                t->index, row_values(*t, fmt::format("{}.", t->table)), t->table)
          : fmt::format(
                "INSERT INTO {} (rowid, text) SELECT id, c0 FROM {}_content WHERE id BETWEEN ?1 "
                "AND ?2",
                t->pairs, t->index);
  if (auto indexed = index_range(db, insert, notes, *t, first, last); !indexed) {
    return std::unexpected(indexed.error());
  }
  return true;
}

// SQLite's LIKE reads a character as a lead byte and the continuation bytes after it; the
// pairs are made of the same characters.
std::size_t char_end(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead >= 0xc0) {
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) ++at;
  }
  return at;
}

using TokenSink = int (*)(void*, int, const char*, int, int, int);

int create_pairs_tokenizer(void*, const char**, int, Fts5Tokenizer** out) {
  // Nothing to keep: any non-null handle will do.
  static int handle = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&handle);
  return SQLITE_OK;
}

void delete_pairs_tokenizer(Fts5Tokenizer*) {}

// ASCII characters and pairs of them already given for the text at hand. A token given twice for
// one row costs FTS5 a second look-up and changes nothing (the table keeps no positions), and
// most of a row's text is ASCII: those repeats are skipped. One per thread, cleared after use.
class AsciiSeen {
 public:
  bool first(unsigned char a) { return first_at(65536 + a); }
  bool first(unsigned char a, unsigned char b) { return first_at(a << 8 | b); }
  void clear() {
    for (unsigned i : used_) bits_[i] = 0;
    used_.clear();
  }

 private:
  // Pairs at a << 8 | b, characters alone after them.
  bool first_at(unsigned index) {
    std::uint64_t& word = bits_[index / 64];
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    if ((word & bit) != 0) return false;
    if (word == 0) used_.push_back(index / 64);
    word |= bit;
    return true;
  }

  std::array<std::uint64_t, (65536 + 256) / 64> bits_{};
  std::vector<unsigned> used_;
};

bool is_ascii(std::string_view c) {
  return c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x80;
}

// A query's word is one token as it stands. A row's text gives each of its characters, and each
// with the one after it in the same column (columns end at line breaks, which no word holds).
int pairs_of(Fts5Tokenizer*, void* context, int flags, const char* data, int size,
             TokenSink token) {
  if (data == nullptr || size <= 0) return SQLITE_OK;
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) return token(context, 0, data, size, 0, size);
  const std::string_view text(data, static_cast<std::size_t>(size));
  thread_local AsciiSeen seen;
  int rc = SQLITE_OK;
  for (std::size_t at = 0; at < text.size() && rc == SQLITE_OK;) {
    const std::size_t end = char_end(text, at);
    const std::string_view one = text.substr(at, end - at);
    if (one == "\n") {
      at = end;
      continue;
    }
    if (!is_ascii(one) || seen.first(static_cast<unsigned char>(one[0]))) {
      rc = token(context, 0, one.data(), static_cast<int>(one.size()), static_cast<int>(at),
                 static_cast<int>(end));
    }
    if (rc == SQLITE_OK && end < text.size() && text[end] != '\n') {
      const std::size_t pair_end = char_end(text, end);
      const std::string_view two = text.substr(end, pair_end - end);
      if (!is_ascii(one) || !is_ascii(two) ||
          seen.first(static_cast<unsigned char>(one[0]), static_cast<unsigned char>(two[0]))) {
        rc = token(context, 0, data + at, static_cast<int>(pair_end - at), static_cast<int>(at),
                   static_cast<int>(pair_end));
      }
    }
    at = end;
  }
  seen.clear();
  return rc;
}

}  // namespace

std::expected<void, std::string> register_search_tokenizer(core::SqliteDb& db) {
  auto select = db.prepare("SELECT fts5(?1)");
  if (!select) return std::unexpected(select.error());
  fts5_api* api = nullptr;
  if (auto b = select->bind_pointer(1, static_cast<void*>(&api), "fts5_api_ptr"); !b) {
    return std::unexpected(b.error());
  }
  if (auto ran = select->step(); !ran) return std::unexpected(ran.error());
  if (api == nullptr || api->iVersion < 2) return std::unexpected("SQLite has no FTS5");
  static fts5_tokenizer pairs = {create_pairs_tokenizer, delete_pairs_tokenizer, pairs_of};
  if (api->xCreateTokenizer(api, kPairsTokenizer, nullptr, &pairs, nullptr) != SQLITE_OK) {
    return std::unexpected("FTS5 refused the search index's tokenizer");
  }
  return {};
}

bool search_index_ready(core::SqliteDb& db) {
  return user_version(db) >= kSearchIndexVersion;
}

bool trigram_index_ready(core::SqliteDb& db) {
  return user_version(db) >= kTrigramsVersion;
}

std::expected<std::int64_t, std::string> prepare_search_index(core::SqliteDb& db) {
  const std::int64_t version = user_version(db);
  if (version >= kSearchIndexVersion) return 0;
  return in_transaction(db, [&]() -> std::expected<std::int64_t, std::string> {
    // A file with whole trigram tables has dropped their notes: made again, they would name
    // every row.
    if (version < kTrigramsVersion) {
      if (auto made = db.exec(trigram_tables()); !made) return std::unexpected(made.error());
    }
    if (auto made = db.exec(pairs_tables() + index_triggers()); !made) {
      return std::unexpected(made.error());
    }
    return finish_when_done(db);
  });
}

std::expected<std::int64_t, std::string> build_search_index_step(core::SqliteDb& db,
                                                                 std::int64_t rows) {
  const std::int64_t version = user_version(db);
  if (version >= kSearchIndexVersion) return 0;
  return in_transaction(db, [&]() -> std::expected<std::int64_t, std::string> {
    std::expected<bool, std::string> indexed = false;
    if (version < kTrigramsVersion) indexed = index_next(db, "search_index_build", rows);
    if (indexed && !*indexed) indexed = index_next(db, "search_pairs_build", rows);
    if (!indexed) return std::unexpected(indexed.error());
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

std::string short_word_query(std::string_view word) {
  if (!core::is_utf8(word)) return {};
  const std::size_t chars = core::code_points(word).size();
  if (chars == 0 || chars >= kSearchIndexMinChars) return {};
  std::string query = "\"";
  for (char c : word) {
    if (c == '"') query += '"';
    query += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return query + '"';
}

std::vector<std::string> word_pairs_queries(std::string_view word) {
  std::vector<std::string> pairs;
  if (!core::is_utf8(word) || core::code_points(word).size() < kSearchIndexMinChars) return pairs;
  for (std::size_t at = 0; at < word.size();) {
    const std::size_t end = char_end(word, at);
    if (end >= word.size()) break;
    std::string pair = short_word_query(word.substr(at, char_end(word, end) - at));
    at = end;
    if (!pair.empty() && std::ranges::find(pairs, pair) == pairs.end()) {
      pairs.push_back(std::move(pair));
    }
  }
  return pairs;
}

}  // namespace ot::audit
