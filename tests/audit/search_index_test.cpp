// The Audit log's search index: searches through it find exactly the rows a LIKE scan finds
// (parts of words, words of one and two characters, case, non-ASCII text, quotes and LIKE's own
// characters, several words, a process's command line), through inserts, label and command-line
// changes and deletes; a file from before the index, or from before its short words, migrates at
// open, inline when small and in the background when large, and answers the same rows as before.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/audit_query.hpp"
#include "audit/audit_store.hpp"
#include "audit/search_index.hpp"
#include "audit_test_support.hpp"
#include "core/clock.hpp"

namespace {

using nlohmann::json;
using ot::audit::Audit;
using ot::test::put_env;
using ot::test::sqlite_cli;
using ot::test::TempDir;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kKinds[] = {"connections", "processes", "files", "security"};

// The tables as builds before the search index made them; the schema batch of those builds
// created the same four tables.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE processes (id INTEGER PRIMARY KEY, pid INTEGER, ppid INTEGER, started INTEGER,
  pty_id INTEGER, window TEXT, session TEXT, terminal TEXT, sandbox INTEGER DEFAULT 0, name TEXT,
  exe TEXT, cmdline TEXT, cwd TEXT, is_shell INTEGER DEFAULT 0, first_seen INTEGER,
  last_seen INTEGER, exited INTEGER, bytes_in INTEGER, bytes_out INTEGER,
  precise INTEGER DEFAULT 0, exit_status INTEGER);
CREATE TABLE connections (id INTEGER PRIMARY KEY, proc_id INTEGER REFERENCES processes(id),
  pid INTEGER, process TEXT, pty_id INTEGER, window TEXT, session TEXT, terminal TEXT,
  sandbox INTEGER DEFAULT 0, proto TEXT, family INTEGER, local_ip TEXT, local_port INTEGER,
  remote_ip TEXT, remote_port INTEGER, direction TEXT, state TEXT, host TEXT, host_source TEXT,
  first_seen INTEGER, last_seen INTEGER, closed INTEGER, bytes_in INTEGER, bytes_out INTEGER,
  precise INTEGER DEFAULT 0);
CREATE TABLE files (id INTEGER PRIMARY KEY, ts INTEGER, proc_id INTEGER, pid INTEGER,
  process TEXT, exe TEXT, pty_id INTEGER, window TEXT, session TEXT, terminal TEXT,
  sandbox INTEGER DEFAULT 0, kind TEXT, path TEXT, path2 TEXT, sensitive TEXT);
CREATE TABLE security (id INTEGER PRIMARY KEY, ts INTEGER, event TEXT, category TEXT,
  severity TEXT, summary TEXT, proc_id INTEGER, pid INTEGER, process TEXT, exe TEXT,
  pty_id INTEGER, window TEXT, session TEXT, terminal TEXT, sandbox INTEGER DEFAULT 0,
  scope TEXT, detail TEXT);
CREATE INDEX processes_seen ON processes(first_seen);
CREATE INDEX connections_proc ON connections(proc_id);
CREATE INDEX files_proc ON files(proc_id);
)sql";

// Texts with what a substring search must get right: words inside words, ASCII and other
// letters in both cases, CJK, quotes, % _ and \, a BLOB, a connection of a process row that
// doesn't exist, numbers found as text.
std::string rows_at(std::int64_t t) {
  return fmt::format(R"sql(
INSERT INTO processes (id, pid, ppid, session, terminal, name, exe, cmdline, cwd, first_seen,
  last_seen) VALUES
 (1, 4431, 10, 'dev', 'zsh', 'curl', '/usr/bin/curl',
  'curl -sSL https://GitHub.com/a?x=50%_y', '/home/ada/Projets/été', {0}, {0}),
 (2, 77, 4431, 'Ops', 'Terminal 2', 'python3', '/usr/bin/python3',
  'python3 -c "print(''日本語'')"', '/tmp/ÉCOLE', {0}, {0}),
 (3, 5, 1, NULL, NULL, 'bash', '/bin/bash', X'626c6f62636d64', X'00ff', {0}, {0});
INSERT INTO connections (id, proc_id, pid, process, session, terminal, proto, local_ip,
  local_port, remote_ip, remote_port, direction, state, host, first_seen, last_seen) VALUES
 (1, 1, 4431, 'curl', 'dev', 'zsh', 'tcp', '10.0.0.2', 50123, '140.82.121.4', 443, 'out',
  'CLOSED', 'github.com', {0}, {0}),
 (2, 2, 77, 'python3', 'Ops', NULL, 'udp', '::', 5353, '::1', 53, 'out', '', 'pypi.org',
  {0}, {0}),
 (3, 99, 12, 'ghost', NULL, NULL, 'tcp', '0.0.0.0', 8080, NULL, NULL, 'listen', 'LISTEN', NULL,
  {0}, {0});
INSERT INTO files (id, ts, proc_id, pid, process, exe, session, kind, path, path2,
  sensitive) VALUES
 (1, {0}, 1, 4431, 'curl', '/usr/bin/curl', 'dev', 'read', '/home/ada/.ssh/id_ed25519', NULL,
  'SSH key'),
 (2, {0}, 2, 77, 'python3', '/usr/bin/python3', 'Ops', 'rename', '/tmp/ÉCOLE/naïve_50%.txt',
  '/tmp/a\b', NULL),
 (3, {0}, 3, 5, 'bash', '/bin/bash', NULL, 'write', '/tmp/y', NULL, NULL);
INSERT INTO security (id, ts, event, category, severity, summary, proc_id, pid, process, exe,
  session, detail) VALUES
 (1, {0}, 'sudo', 'Privilege', 'high', 'sudo as root', 1, 4431, 'sudo', '/usr/bin/sudo', 'dev',
  '{{"target":"root"}}'),
 (2, {0}, 'tcc', 'Trust', 'medium', 'Quote "here" and it''s 100%', 2, 77, 'tccd', NULL, 'Ops',
  'x');
)sql",
                     t);
}

// Each is searched on every kind; `some` marks the ones that must find rows somewhere, so a
// broken index can't pass by finding nothing on both paths.
struct Word {
  const char* text;
  bool some;
};
const Word kWords[] = {
    {"hub", true},           // inside a word
    {"GITHUB", true},        // ASCII in the other case
    {"gi", true},            // two characters, for the pairs tables
    {"GI", true},            //
    {"Y", true},             // one ASCII character, in the other case, ending a column
    {"é", true},             // one character of two bytes
    {"É", true},             // and in the other case: LIKE doesn't fold it
    {"語", true},            // one of three bytes
    {"té", true},            // two ending a column
    {"10", true},            // the end of the row's whole text
    {"l/", false},           // across two columns: never
    {"%_", true},            // LIKE's own characters, two
    {"\"", true},            // a quote alone
    {"github é", true},      // a long word and a short one: both must match
    {"github gi", true},     // a short word among the long one's own pairs
    {"\"here\" y", false},   // a long word whose pairs hold quotes, beside a short one
    {"日本語 y", false},     // a long word of three-byte characters beside a short one
    {"ÉTÉ é", false},        // a long word in the other case beside a short one
    {"ab/cd e", false},      // a long word across two columns beside a short one: never
    {"py 日", true},         // two short ones
    {"été", true},           // non-ASCII
    {"ÉTÉ", false},          // non-ASCII in the other case: LIKE doesn't fold it
    {"OLE", true},           // ASCII letters of a word with others
    {"日本語", true},        // CJK, three characters
    {"本語", true},          // two CJK
    {"\"here\"", true},      // quotes
    {"it's", true},          //
    {"50%_", true},          // LIKE's own characters, taken literally
    {"%", true},             //
    {"_", true},             //
    {"a\\b", true},          // a backslash
    {"curl 443", true},      // several words, one from the process's command line
    {"443 github", true},    //
    {"4431", true},          // numbers as text
    {"python3 日本", true},  //
    // Twelve words, long and short, every one of them needed; then a tenth that matches nothing.
    {"curl https github 443 ssl a x 50 zsh dev usr bin", true},
    {"curl https github 443 ssl a x 50 zsh nothing", false},
    {"-ssl", true},          // the full-text syntax's characters mean nothing here
    {"a*", false},           //
    {"OR NEAR(", false},     //
    {"x:y", false},          //
    {"zzz", false},          // nothing
    {"blobcmd", false},      // a command line stored as a BLOB, which LIKE never matches
    {"\xff\xfe\x41", false}  // not UTF-8
};

class SearchIndex : public ::testing::Test {
 protected:
  void open(const std::filesystem::path& path) {
    auto opened = ot::audit::open_audit_db(path.string(), kNow);
    ASSERT_TRUE(opened) << opened.error();
    audit_ = std::make_shared<Audit>(opened->path, std::move(opened->db), "helper.sock");
  }

  void exec(const std::string& sql) {
    auto db = audit_->connection()->lock();
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }

  bool ready() { return ot::audit::search_index_ready(*audit_->connection()->lock()); }

  // total and rows, or the error text.
  json query(const json& filter) {
    auto parsed = ot::audit::parse_audit_filter(filter);
    EXPECT_TRUE(parsed);
    auto db = audit_->connection()->lock();
    auto page = ot::audit::build_audit_query(*db, *parsed);
    if (!page) return page.error();
    return {{"total", page->total}, {"rows", page->rows}};
  }

  // The same filter through the index and through the LIKE scan the file answered before it had
  // one (read while the file is marked as without an index). Answers how many rows were found.
  std::int64_t expect_same(const json& filter) {
    const json indexed = query(filter);
    exec("PRAGMA user_version = 0");
    const json scanned = query(filter);
    exec(fmt::format("PRAGMA user_version = {}", ot::audit::kSearchIndexVersion));
    EXPECT_EQ(indexed, scanned) << filter.dump();
    return scanned.is_object() ? scanned["total"].get<std::int64_t>() : 0;
  }

  // as_inserted: the rows are as rows_at made them, so the words marked `some` find rows.
  void expect_every_word_same(const std::string& when, bool as_inserted) {
    ASSERT_TRUE(ready()) << when;
    for (const Word& word : kWords) {
      std::int64_t found = 0;
      for (const char* kind : kKinds) found += expect_same({{"kind", kind}, {"text", word.text}});
      if (word.some && as_inserted) {
        EXPECT_GT(found, 0) << when << ": " << word.text;
      }
    }
  }

  TempDir tmp_;
  std::shared_ptr<Audit> audit_;
};

TEST_F(SearchIndex, FindsTheRowsALikeScanFindsThroughEveryChange) {
  open(tmp_ / "audit.db");
  exec(rows_at(kNow - 1000));
  expect_every_word_same("as inserted", true);

  // A terminal named late, a host name found, a process that exec'd: the triggers follow.
  exec("UPDATE connections SET session = 'named', terminal = 'Zsh' WHERE session IS NULL");
  exec("UPDATE connections SET host = 'ghost.example' WHERE id = 3");
  exec("UPDATE processes SET cmdline = 'wget https://example.org/x', name = 'wget' WHERE id = 1");
  expect_every_word_same("after updates", false);
  EXPECT_EQ(expect_same({{"kind", "connections"}, {"text", "wget"}}), 1);
  EXPECT_EQ(expect_same({{"kind", "connections"}, {"text", "wg"}}), 1);
  EXPECT_EQ(expect_same({{"kind", "files"}, {"text", "sSL"}}), 0);

  // The process row goes (its connection stays): its command line no longer finds the
  // connection; a process row that arrives after its connection gives it one.
  exec("DELETE FROM processes WHERE id = 2");
  EXPECT_EQ(expect_same({{"kind", "connections"}, {"text", "print"}}), 0);
  EXPECT_EQ(expect_same({{"kind", "connections"}, {"text", "日本"}}), 0);
  exec(
      fmt::format("INSERT INTO processes (id, pid, cmdline, first_seen) VALUES (99, 12, "
                  "'ghostly --serve', {})",
                  kNow));
  EXPECT_EQ(expect_same({{"kind", "connections"}, {"text", "ghostly"}}), 1);
  exec("DELETE FROM files WHERE id = 1; DELETE FROM security WHERE id = 2");
  expect_every_word_same("after deletes", false);
}

TEST_F(SearchIndex, FiltersBesideASearchOrASessionKeepTheirRows) {
  open(tmp_ / "audit.db");
  exec(rows_at(kNow - 1000));
  const json filters[] = {
      {{"kind", "connections"}, {"session", "dev"}, {"protocol", "tcp"}, {"direction", "out"}},
      {{"kind", "connections"}, {"session", "Ops"}, {"protocol", "tcp"}},
      {{"kind", "connections"}, {"protocol", "tcp"}, {"direction", "listen"}},
      {{"kind", "connections"}, {"text", "github"}, {"session", "dev"}},
      {{"kind", "files"}, {"session", "dev"}, {"action", "sensitive"}},
      {{"kind", "files"}, {"action", "sensitive"}},
      {{"kind", "files"}, {"action", "changes"}},
      {{"kind", "files"}, {"session", "Ops"}, {"action", "reads"}},
      {{"kind", "security"}, {"session", "dev"}, {"action", "medium"}, {"category", "Privilege"}},
      {{"kind", "processes"}, {"text", "curl"}, {"limit", 1}, {"offset", 1}},
      // Most rows match: the page is read newest first, short words checked on its rows.
      {{"kind", "processes"}, {"text", "e"}, {"limit", 1}},
      {{"kind", "processes"}, {"text", "usr e"}, {"limit", 1}},
      {{"kind", "processes"}, {"text", "e"}, {"session", "dev"}},
      {{"kind", "files"}, {"text", "e"}, {"action", "changes"}},
      // Long and short words beside a filter, and alone (counted from both indexes at once).
      {{"kind", "connections"}, {"text", "github 44"}, {"protocol", "tcp"}},
      {{"kind", "connections"}, {"text", "github 44"}, {"protocol", "udp"}},
      {{"kind", "connections"}, {"text", "pyt 5"}},
  };
  const std::int64_t want[] = {1, 0, 1, 1, 1, 1, 2, 0, 1, 1, 2, 2, 1, 2, 1, 0, 1};
  for (std::size_t i = 0; i < std::size(filters); ++i) {
    EXPECT_EQ(query(filters[i])["total"], want[i]) << filters[i].dump();
    expect_same(filters[i]);
  }
}

TEST_F(SearchIndex, AnOldFileMigratesAtOpenAndAnswersTheSameRows) {
  const auto path = tmp_ / "audit.db";
  sqlite_cli(tmp_, path, std::string(kOldSchema) + rows_at(kNow - 1000));
  EXPECT_EQ(sqlite_cli(tmp_, path, "PRAGMA user_version;"), "0\n");

  open(path);
  EXPECT_EQ(sqlite_cli(tmp_, path, "PRAGMA user_version;"),
            fmt::format("{}\n", ot::audit::kSearchIndexVersion));
  EXPECT_EQ(sqlite_cli(tmp_, path,
                       "SELECT name FROM sqlite_master WHERE name LIKE '%search%' AND type = "
                       "'table' AND sql LIKE '%fts5%' ORDER BY 1;"),
            "connections_search\nconnections_search_pairs\nfiles_search\nfiles_search_pairs\n"
            "processes_search\nprocesses_search_pairs\nsecurity_search\nsecurity_search_pairs\n");
  EXPECT_EQ(sqlite_cli(tmp_, path, "SELECT count(*) FROM processes_search;"), "3\n");
  expect_every_word_same("migrated", true);

  // Built once: opening it again doesn't build it anew (a row taken out stays out).
  exec("DELETE FROM processes_search WHERE rowid = 1");
  audit_.reset();
  open(path);
  EXPECT_EQ(sqlite_cli(tmp_, path, "SELECT count(*) FROM processes_search;"), "2\n");
}

TEST_F(SearchIndex, AFileIndexedBeforeShortWordsGetsThemAtOpen) {
  const auto path = tmp_ / "audit.db";
  open(path);
  exec(rows_at(kNow - 1000));
  // As the build before short words left a file: trigram tables whole, at version 1, and its
  // triggers, which only knew those (stand-ins here that a migration must replace).
  std::string before = "DROP TABLE search_pairs_build;";
  for (const char* kind : {"processes", "connections", "files", "security"}) {
    before += fmt::format("DROP TABLE {0}_search_pairs;", kind);
    for (const char* change : {"insert", "update", "delete"}) {
      before += fmt::format(
          "DROP TRIGGER {0}_search_{1}; CREATE TRIGGER {0}_search_{1} AFTER {2} ON {0} BEGIN "
          "SELECT 1; END;",
          kind, change, change);
    }
  }
  exec(before + "PRAGMA user_version = 1;");
  audit_.reset();

  open(path);
  EXPECT_EQ(sqlite_cli(tmp_, path, "PRAGMA user_version;"),
            fmt::format("{}\n", ot::audit::kSearchIndexVersion));
  EXPECT_EQ(sqlite_cli(tmp_, path,
                       "SELECT count(*) FROM sqlite_master WHERE name LIKE '%search_pairs' AND "
                       "sql LIKE '%fts5%';"),
            "4\n");
  expect_every_word_same("migrated", true);
  // The triggers were made anew: a later row is found by its short words.
  exec(fmt::format(
      "INSERT INTO files (id, ts, kind, path) VALUES (50, {}, 'write', '/var/qz'); UPDATE "
      "processes SET cwd = '/srv/kq' WHERE id = 3",
      kNow));
  EXPECT_EQ(expect_same({{"kind", "files"}, {"text", "qz"}}), 1);
  EXPECT_EQ(expect_same({{"kind", "processes"}, {"text", "kq"}}), 1);
  EXPECT_EQ(expect_same({{"kind", "processes"}, {"text", "q"}}), 1);
}

TEST_F(SearchIndex, ALargeOldFileIsBuiltInTheBackgroundAndSearchesMeanwhile) {
  const auto path = tmp_ / "audit.db";
  const std::int64_t rows = ot::audit::kSearchIndexInlineRows + 1000;
  // Times of now: the store opens on the wall clock and keeps only the last 30 days.
  const auto now = static_cast<std::int64_t>(ot::core::now_ms());
  sqlite_cli(tmp_, path,
             std::string(kOldSchema) + rows_at(now) +
                 fmt::format("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < {}) INSERT INTO files (id, ts, kind, path) SELECT i, {}, "
                             "'write', '/src/file' || i || '.c' FROM n;",
                             rows + 99, now));
  put_env("OT_AUDIT_DB", path.string());
  put_env("OT_AUDIT_HELPER_SOCK", std::nullopt);
  audit_ = ot::audit::open_audit_store();
  ASSERT_EQ(audit_->path(), path.string());
  const auto& progress = *audit_->search_index();
  // The build runs on its own thread; the footer hears of it from the first moment.
  EXPECT_TRUE(progress.building);
  EXPECT_TRUE(
      ot::audit::audit_info_reply(*audit_, kNow, [] { return json(); }).contains("search_index"));
  // Searches answer meanwhile, and writers' rows and changes land whichever path serves them.
  EXPECT_EQ(query({{"kind", "files"}, {"text", "file4242.c"}})["total"], 1);
  exec(fmt::format(
      "INSERT INTO files (id, ts, kind, path) VALUES (900000, {}, 'write', '/late/one.c')", now));
  exec(fmt::format("UPDATE files SET session = 'relabelled' WHERE id IN (100, {})", rows + 99));
  exec("DELETE FROM files WHERE id = 4242");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (progress.building && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(progress.building) << "the build didn't end";
  EXPECT_TRUE(ready());
  EXPECT_GE(progress.total.load(), rows);
  EXPECT_EQ(progress.done.load(), progress.total.load());
  EXPECT_FALSE(
      ot::audit::audit_info_reply(*audit_, kNow, [] { return json(); }).contains("search_index"));
  EXPECT_EQ(sqlite_cli(tmp_, path,
                       "SELECT count(*) FROM sqlite_master WHERE name = "
                       "'search_index_build';"),
            "0\n");
  EXPECT_EQ(expect_same({{"kind", "files"}, {"text", "relabel"}}), 2);
  EXPECT_EQ(expect_same({{"kind", "files"}, {"text", "late/one"}}), 1);
  EXPECT_EQ(expect_same({{"kind", "files"}, {"text", "file4242.c"}}), 0);
  EXPECT_GT(expect_same({{"kind", "files"}, {"text", "file4"}}), 1000);
  expect_every_word_same("built in the background", false);
}

TEST_F(SearchIndex, AnInterruptedBuildGoesOnFromWhereItStopped) {
  const auto path = tmp_ / "audit.db";
  const std::int64_t rows = ot::audit::kSearchIndexInlineRows + 10000;
  sqlite_cli(tmp_, path,
             std::string(kOldSchema) +
                 fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < {}) INSERT INTO processes (id, cmdline) SELECT i, 'tool "
                             "--run ' || i FROM n;",
                             rows));
  open(path);
  EXPECT_FALSE(ready()) << "too large to build at open";
  // Each row is indexed twice, in the trigram table and then in the pairs table: the build is
  // stopped in the first, then in the second.
  for (const std::int64_t stop_at : {2 * rows - 5000, rows - 5000}) {
    std::int64_t left_then = 0;
    {
      auto db = audit_->connection()->lock();
      auto left = ot::audit::prepare_search_index(*db);
      while (left && *left > stop_at) left = ot::audit::build_search_index_step(*db, 5000);
      ASSERT_TRUE(left) << left.error();
      left_then = *left;
    }
    EXPECT_EQ(left_then, stop_at);
    audit_.reset();
    open(path);
    auto db = audit_->connection()->lock();
    auto left = ot::audit::prepare_search_index(*db);
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(*left, left_then);
  }
  {
    auto db = audit_->connection()->lock();
    auto left = ot::audit::prepare_search_index(*db);
    while (left && *left > 0) left = ot::audit::build_search_index_step(*db, 20000);
    ASSERT_TRUE(left) << left.error();
    EXPECT_TRUE(ot::audit::search_index_ready(*db));
    auto count = db->prepare("SELECT count(*) FROM processes_search");
    ASSERT_TRUE(count && count->step().value_or(false));
    EXPECT_EQ(count->column_int64(0), rows);
  }
  // Whichever turn reached them, the rows' short words find them.
  EXPECT_GT(expect_same({{"kind", "processes"}, {"text", "9"}}), 5000);
  EXPECT_GT(expect_same({{"kind", "processes"}, {"text", "99"}}), 200);
}

// A month's shape in small: file events of processes whose command lines name a few programs,
// so a long word names a part of the rows and a one-letter word nearly all of them. What a
// search costs is counted in the store's own steps, not timed.
TEST_F(SearchIndex, ASearchCostsWhatItsIndexNamesNotEveryRow) {
  open(tmp_ / "audit.db");
  exec(fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
INSERT INTO processes (id, pid, session, name, exe, cmdline, first_seen, last_seen)
SELECT i, 1000 + i, 'project-' || (i / 100), 'p' || (i % 6),
  '/usr/bin/p' || (i % 6),
  CASE i % 6 WHEN 0 THEN 'git commit -m fix' WHEN 1 THEN 'curl -sSL https://api.example.com/v1'
    WHEN 2 THEN 'make -j8 render' WHEN 3 THEN 'node tsc -p .' WHEN 4 THEN '-bash'
    ELSE 'cc1 -quiet src/parser.c' END, {0} + i, {0} + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)
INSERT INTO files (ts, proc_id, pid, process, session, kind, path)
SELECT {0} + i, 1 + i % 2000, 1000 + i % 2000, 'p' || (i % 6), 'project-' || (i / 600),
  CASE i % 3 WHEN 0 THEN 'read' ELSE 'write' END,
  '/home/me/project-' || (i / 600) || '/src/file' || (i % 97) || '.c' FROM n;
)sql",
                   kNow - 100'000));
  const auto steps = [&](const json& filter) {
    auto parsed = ot::audit::parse_audit_filter(filter);
    EXPECT_TRUE(parsed);
    auto db = audit_->connection()->lock();
    std::int64_t n = 0;
    db->watch_steps(
        1, [&] { return ++n < 0; },
        [&] {
          auto page = ot::audit::build_audit_query(*db, *parsed);
          EXPECT_TRUE(page) << filter.dump();
        });
    return n;
  };
  struct Search {
    const char* text;
    int most_percent;  // of the steps the same search takes scanning every row
  };
  // Through the index now: git e 22 %, git 6 %, e 25 % (a word in every row is counted in
  // every row either way), ls q and zqxj 0.02 %, commit fix 6 %.
  const Search searches[] = {
      {"git e", 35},        // a long word in a sixth of the rows, a short one in all of them
      {"git", 15},          //
      {"e", 40},            //
      {"ls q", 1},          // short words in no row together
      {"zqxj", 1},          // a word in no row
      {"commit fix", 15}};  //
  for (const Search& search : searches) {
    const json filter = {{"kind", "files"}, {"text", search.text}, {"limit", 300}};
    const std::int64_t indexed = steps(filter);
    exec("PRAGMA user_version = 0");
    const std::int64_t scanned = steps(filter);
    exec(fmt::format("PRAGMA user_version = {}", ot::audit::kSearchIndexVersion));
    EXPECT_LE(indexed * 100, scanned * search.most_percent)
        << search.text << ": " << indexed << " steps through the index, " << scanned
        << " scanning every row";
  }
}

}  // namespace
