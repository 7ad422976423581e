// Opening audit.db: the schema a fresh file gets, the upgrade of a file from an older build,
// retention and closing of rows left open, where the file lives, its mode, and the in-memory
// fallback. Results are read back with the sqlite3 tool, apart from our wrapper.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit/audit_store.hpp"
#include "audit_test_support.hpp"

namespace {

using ot::audit::open_audit_db;
using ot::audit::open_audit_store;
using ot::test::file_mode;
using ot::test::put_env;
using ot::test::sqlite_cli;
using ot::test::TempDir;

// Times are milliseconds since the epoch, and the tests that pass kNow to open_audit_db fix the
// clock so expected values can be written exactly. The cutoff is 1,700,000,000,000 - 30 *
// 86,400,000 = 1,697,408,000,000. The factor kDay is 64-bit, so the product doesn't overflow an
// int.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kCutoff = kNow - 30 * kDay;

// Every variable the store reads, cleared so the runner's own environment can't leak in.
void clear_audit_env() {
  // HOME and TMPDIR aren't cleared here; a test whose outcome depends on them sets its own. Call
  // this before a test's own put_env calls, or it wipes them again.
  for (const char* name :
       {"OT_AUDIT_DB", "OT_DATA_DIR", "OT_SMOKE", "OT_AUDIT_HELPER_SOCK", "XDG_DATA_HOME"}) {
    put_env(name, std::nullopt);
  }
}

// The connection closes when opened goes out of scope, so the sqlite3 tool sees a file nobody
// holds. A failed ASSERT only returns from this helper; the calling test carries on.
void open_and_close(const std::filesystem::path& path) {
  auto opened = open_audit_db(path.string(), kNow);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->path, path.string());
}

// Takes in the SQL text of tables, indexes and triggers, so a changed definition shows as well as
// a missing object. Sorting by name keeps creation order out of the comparison.
std::string schema_dump(const TempDir& tmp, const std::filesystem::path& db) {
  return sqlite_cli(tmp, db, "SELECT type, name, sql FROM sqlite_master ORDER BY name;");
}

TEST(AuditStore, FreshDatabaseGetsTablesIndexesAndAddedColumns) {
  TempDir tmp;
  const auto db = tmp / "audit.db";
  auto opened = open_audit_db(db.string(), kNow);
  ASSERT_TRUE(opened) << opened.error();

  // synchronous belongs to the connection, so it is read there: NORMAL is 1.
  auto sync = opened->db.prepare("PRAGMA synchronous");
  ASSERT_TRUE(sync);
  ASSERT_TRUE(sync->step().value());
  EXPECT_EQ(sync->column_int64(0), 1);

  // Unlike synchronous, WAL mode is recorded in the database file, so a separate connection such
  // as the tool's sees it. The store's own connection is still open here.
  EXPECT_EQ(sqlite_cli(tmp, db, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(sqlite_cli(tmp, db,
                       "SELECT m.name, m.tbl_name, group_concat(i.name, ',') FROM sqlite_master m,"
                       " pragma_index_info(m.name) i WHERE m.type = 'index' GROUP BY m.name"
                       " ORDER BY m.name;"),
            "connections_direction_seen|connections|direction,first_seen\n"
            "connections_proc|connections|proc_id\n"
            "connections_proto_direction_seen|connections|proto,direction,first_seen\n"
            "connections_proto_seen|connections|proto,first_seen\n"
            "connections_remote|connections|remote_ip,remote_port\n"
            "connections_seen|connections|first_seen\n"
            "connections_session_seen|connections|session,first_seen\n"
            "files_kind_ts|files|kind,ts\n"
            "files_proc|files|proc_id\n"
            "files_sensitive_ts|files|ts\n"
            "files_session_ts|files|session,ts\n"
            "files_ts|files|ts\n"
            "processes_pid|processes|pid\n"
            "processes_seen|processes|first_seen\n"
            "processes_session_seen|processes|session,first_seen\n"
            "security_session_ts|security|session,ts\n"
            "security_ts|security|ts\n");
  // The four tables, and the search index's full-text table of each (their own tables aside).
  EXPECT_EQ(sqlite_cli(tmp, db,
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                       "'%search\\_%' ESCAPE '\\' ORDER BY 1;"),
            "connections\nconnections_search\nfiles\nfiles_search\nprocesses\nprocesses_"
            "search\nsecurity\nsecurity_search\n");

  // The order of names in columns matters, since each list is compared as one string in table
  // order. A new column has to be added here at the place where the schema puts it.
  struct Table {
    const char* name;
    const char* columns;
  };
  const Table tables[] = {
      {"processes",
       "id INTEGER,pid INTEGER,ppid INTEGER,started INTEGER,pty_id INTEGER,window TEXT,"
       "session TEXT,terminal TEXT,sandbox INTEGER 0,name TEXT,exe TEXT,cmdline TEXT,cwd TEXT,"
       "is_shell INTEGER 0,first_seen INTEGER,last_seen INTEGER,exited INTEGER,"
       "bytes_in INTEGER,bytes_out INTEGER,precise INTEGER 0,exit_status INTEGER"},
      {"connections",
       "id INTEGER,proc_id INTEGER,pid INTEGER,process TEXT,pty_id INTEGER,window TEXT,"
       "session TEXT,terminal TEXT,sandbox INTEGER 0,proto TEXT,family INTEGER,local_ip TEXT,"
       "local_port INTEGER,remote_ip TEXT,remote_port INTEGER,direction TEXT,state TEXT,"
       "host TEXT,host_source TEXT,first_seen INTEGER,last_seen INTEGER,closed INTEGER,"
       "bytes_in INTEGER,bytes_out INTEGER,precise INTEGER 0"},
      {"files",
       "id INTEGER,ts INTEGER,proc_id INTEGER,pid INTEGER,process TEXT,exe TEXT,pty_id INTEGER,"
       "window TEXT,session TEXT,terminal TEXT,sandbox INTEGER 0,kind TEXT,path TEXT,"
       "path2 TEXT,sensitive TEXT"},
      {"security",
       "id INTEGER,ts INTEGER,event TEXT,category TEXT,severity TEXT,summary TEXT,"
       "proc_id INTEGER,pid INTEGER,process TEXT,exe TEXT,pty_id INTEGER,window TEXT,"
       "session TEXT,terminal TEXT,sandbox INTEGER 0,scope TEXT,detail TEXT"},
  };
  // Each column becomes name, type and default, with trim removing the trailing space when there
  // is no default: sandbox gives "sandbox INTEGER 0", pid gives "pid INTEGER". The table name is
  // streamed to tell which pass failed.
  for (const Table& table : tables) {
    EXPECT_EQ(
        sqlite_cli(tmp, db,
                   fmt::format("SELECT group_concat(trim(name || ' ' || type || ' ' || "
                               "coalesce(dflt_value, '')), ',') FROM pragma_table_info('{}');",
                               table.name)),
        std::string(table.columns) + "\n")
        << table.name;
  }
  // table_info gives a column's 1-based place in the primary key, and 0 for a column outside it,
  // so 1 means id is the key.
  EXPECT_EQ(sqlite_cli(tmp, db, "SELECT pk FROM pragma_table_info('processes') WHERE name = 'id';"),
            "1\n");
}

TEST(AuditStore, ReopeningChangesNothingAndTheSchemaBatchIsHarmless) {
  TempDir tmp;
  const auto db = tmp / "audit.db";
  open_and_close(db);
  // The baseline is taken after the first opening has closed, before any row exists, so a later
  // difference can only come from reopening or from running the schema batch again.
  const std::string first = schema_dump(tmp, db);
  {
    // Rows go in through the program's own connection: the search index's triggers need the
    // tokenizer it registers, which the sqlite3 tool lacks.
    auto opened = open_audit_db(db.string(), kNow);
    ASSERT_TRUE(opened) << opened.error();
    // The row ended one second before kNow, so it is neither old enough to be dropped nor open.
    // The next opening therefore has no reason to touch it, and the exited value must come back
    // unchanged.
    EXPECT_TRUE(opened->db.exec(
        fmt::format("INSERT INTO processes (pid, last_seen, exited) VALUES (42, {}, {});",
                    kNow - 2000, kNow - 1000)));
  }
  {
    auto opened = open_audit_db(db.string(), kNow);
    ASSERT_TRUE(opened) << opened.error();
    // Opening has already set up the schema, so this runs the batch over objects that exist. It
    // has to succeed and leave both the definitions and the row as they were.
    EXPECT_TRUE(opened->db.exec(ot::audit::kAuditSchema));
  }
  EXPECT_EQ(schema_dump(tmp, db), first);
  EXPECT_EQ(sqlite_cli(tmp, db, "SELECT pid, exited FROM processes;"),
            fmt::format("42|{}\n", kNow - 1000));
}

// A file as a build before the precise collector left it: no precise or exit_status columns,
// in the default journal mode, with rows on both sides of the 30-day cutoff.
std::string old_fixture() {
  // These fall on either side of the cutoff of 1,697,408,000,000: d31 is 1,697,321,600,000, a day
  // before it, and d29 is 1,697,494,400,000, a day after. d1 is well inside the kept range.
  const std::int64_t d29 = kNow - 29 * kDay, d31 = kNow - 31 * kDay, d1 = kNow - kDay;
  return fmt::format(
      "CREATE TABLE processes (id INTEGER PRIMARY KEY, pid INTEGER, ppid INTEGER, started "
      "INTEGER, pty_id INTEGER, window TEXT, session TEXT, terminal TEXT, sandbox INTEGER "
      "DEFAULT 0, name TEXT, exe TEXT, cmdline TEXT, cwd TEXT, is_shell INTEGER DEFAULT 0, "
      "first_seen INTEGER, last_seen INTEGER, exited INTEGER, bytes_in INTEGER, bytes_out "
      "INTEGER);\n"
      "CREATE TABLE connections (id INTEGER PRIMARY KEY, proc_id INTEGER REFERENCES "
      "processes(id), pid INTEGER, process TEXT, pty_id INTEGER, window TEXT, session TEXT, "
      "terminal TEXT, sandbox INTEGER DEFAULT 0, proto TEXT, family INTEGER, local_ip TEXT, "
      "local_port INTEGER, remote_ip TEXT, remote_port INTEGER, direction TEXT, state TEXT, host "
      "TEXT, host_source TEXT, first_seen INTEGER, last_seen INTEGER, closed INTEGER, bytes_in "
      "INTEGER, bytes_out INTEGER);\n"
      "CREATE TABLE files (id INTEGER PRIMARY KEY, ts INTEGER, proc_id INTEGER, pid INTEGER, "
      "process TEXT, exe TEXT, pty_id INTEGER, window TEXT, session TEXT, terminal TEXT, sandbox "
      "INTEGER DEFAULT 0, kind TEXT, path TEXT, path2 TEXT, sensitive TEXT);\n"
      "CREATE TABLE security (id INTEGER PRIMARY KEY, ts INTEGER, event TEXT, category TEXT, "
      "severity TEXT, summary TEXT, proc_id INTEGER, pid INTEGER, process TEXT, exe TEXT, pty_id "
      "INTEGER, window TEXT, session TEXT, terminal TEXT, sandbox INTEGER DEFAULT 0, scope TEXT, "
      "detail TEXT);\n"
      // exited 31 days ago; open at the last shutdown and seen 29 days ago; open and seen 31 days
      // ago; exited exactly at the cutoff though last seen before it; exited yesterday.
      "INSERT INTO processes (id, pid, last_seen, exited) VALUES (1, 11, {d31}, {d31}), "
      "(2, 12, {d29}, NULL), (3, 13, {d31}, NULL), (4, 14, {before}, {cutoff}), "
      "(5, 15, {d1}, {d1});\n"
      // gone 31 days ago; open, seen 29 days ago; closed yesterday; open, seen 31 days ago.
      "INSERT INTO connections (id, proc_id, last_seen, closed) VALUES (1, 1, {d31}, {d31}), "
      "(2, 2, {d29}, NULL), (3, 5, {d1}, {closed}), (4, 3, {d31}, NULL);\n"
      "INSERT INTO files (id, ts, path) VALUES (1, {d31}, '/a'), (2, {d29}, '/b'), "
      "(3, {cutoff}, '/c');\n"
      "INSERT INTO security (id, ts, event) VALUES (1, {d31}, 'x'), (2, {d29}, 'y'), "
      "(3, {cutoff}, 'z');\n",
      fmt::arg("d31", d31), fmt::arg("d29", d29), fmt::arg("d1", d1), fmt::arg("cutoff", kCutoff),
      fmt::arg("before", kCutoff - 1000), fmt::arg("closed", d1 + 5));
}

TEST(AuditStore, OldFileGainsColumnsDropsOldRowsAndClosesOpenOnes) {
  TempDir tmp;
  const auto db = tmp / "audit.db";
  // The tool creates the file itself, so nothing of the store's setup has run on it before the
  // opening under test.
  sqlite_cli(tmp, db, old_fixture());

  // One opening has to do the whole upgrade: add columns and indexes, switch the journal mode,
  // close open rows and drop old ones. The checks below all look at this single result.
  open_and_close(db);

  const std::int64_t d29 = kNow - 29 * kDay, d1 = kNow - kDay;
  // Process 2 was open and gets its last_seen, d29, as its exit time. Process 3 was open too but
  // last seen 31 days ago, so it goes along with 1. Process 4 stays because its exit equals the
  // cutoff: the limit is exclusive, and exited counts rather than the older last_seen. quote()
  // makes a NULL visible, which list mode would print as nothing.
  EXPECT_EQ(
      sqlite_cli(tmp, db,
                 "SELECT id, exited, precise, quote(exit_status) FROM processes ORDER BY id;"),
      fmt::format("2|{}|0|NULL\n4|{}|0|NULL\n5|{}|0|NULL\n", d29, kCutoff, d1));
  // Connection 2 is closed at its last_seen. Connection 3 keeps d1 + 5 rather than d1, which shows
  // that a closing time already present isn't overwritten. Connections 1 and 4 are past the limit.
  EXPECT_EQ(sqlite_cli(tmp, db, "SELECT id, closed, precise FROM connections ORDER BY id;"),
            fmt::format("2|{}|0\n3|{}|0\n", d29, d1 + 5));
  // Row 3 sits exactly on the cutoff and stays, the same boundary as for processes; row 1 is a day
  // older and goes. The security rows below follow the same pattern.
  EXPECT_EQ(sqlite_cli(tmp, db, "SELECT id FROM files ORDER BY id;"), "2\n3\n");
  EXPECT_EQ(sqlite_cli(tmp, db, "SELECT id FROM security ORDER BY id;"), "2\n3\n");
  // The same 17 indexes that the fresh-file test lists by name, so an upgraded file ends up with
  // as many as a new one.
  EXPECT_EQ(sqlite_cli(tmp, db, "SELECT count(*) FROM sqlite_master WHERE type = 'index';"),
            "17\n");
  EXPECT_EQ(sqlite_cli(tmp, db, "PRAGMA journal_mode;"), "wal\n");
  // New rows take the added column's default.
  {
    // The insert uses the store's connection because the search triggers need its tokenizer. The
    // block closes it before the tool reads the row.
    auto opened = open_audit_db(db.string(), kNow);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->db.exec("INSERT INTO connections (pid) VALUES (1);"));
  }
  EXPECT_EQ(sqlite_cli(tmp, db, "SELECT precise FROM connections WHERE pid = 1;"), "0\n");
}

TEST(AuditStorePath, OverrideFileAndItsWalAreOwnerOnly) {
  TempDir tmp;
  clear_audit_env();
  ::umask(022);
  const auto db = tmp / "custom.db";
  put_env("OT_AUDIT_DB", db.string());
  // Set as well, to show that OT_AUDIT_DB wins over the data folder and that the folder isn't made
  // as a side effect.
  put_env("OT_DATA_DIR", (tmp / "data").string());

  // The store has to stay alive until the mode checks are done: SQLite normally removes the -wal
  // and -shm files when the last connection closes. Under the umask of 022, 0600 can't come from
  // the usual creation mode of 0644.
  auto audit = open_audit_store();
  EXPECT_EQ(audit->path(), db.string());
  {
    auto conn = audit->connection()->lock();
    ASSERT_TRUE(conn->exec("INSERT INTO processes (pid) VALUES (1)"));
  }
  EXPECT_EQ(file_mode(db), 0600u);
  EXPECT_EQ(file_mode(tmp / "custom.db-wal"), 0600u);
  EXPECT_EQ(file_mode(tmp / "custom.db-shm"), 0600u);
  // The data folder is made only for a file that goes there.
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

TEST(AuditStorePath, EmptyOverrideCountsAsUnsetAndTheDataFolderIsMade) {
  TempDir tmp;
  clear_audit_env();
  put_env("OT_AUDIT_DB", "");
  // A self-test run with its own data folder keeps a real file.
  put_env("OT_SMOKE", "");
  // Neither deep nor data exists yet, so the store has to make the parent folder too.
  const auto data = tmp / "deep" / "data";
  put_env("OT_DATA_DIR", data.string());

  auto audit = open_audit_store();
  EXPECT_EQ(audit->path(), (data / "audit.db").string());
  EXPECT_EQ(file_mode(data / "audit.db"), 0600u);
}

TEST(AuditStorePath, DefaultFileIsInTheDataFolderAndStateStartsFresh) {
  TempDir tmp;
  clear_audit_env();
  // With OT_DATA_DIR and XDG_DATA_HOME cleared, the path is built from HOME. The home folder
  // doesn't exist either, so every level below tmp must be created.
  put_env("HOME", (tmp / "home").string());

  auto audit = open_audit_store();
  const auto expected = tmp / "home/.local/share/com.vantrel.ombrelterminal/audit.db";
  EXPECT_EQ(audit->path(), expected.string());
  EXPECT_TRUE(std::filesystem::is_regular_file(expected));

  EXPECT_EQ(audit->revision()->load(), 1u);
  EXPECT_TRUE(audit->labels()->lock()->empty());
  EXPECT_EQ(*audit->nettop()->lock(), ot::audit::NettopState::Unknown);
  {
    // Holding one guard for the block reads the four fields as a single consistent state.
    auto helper = audit->helper_status()->lock();
    EXPECT_FALSE(helper->connected);
    EXPECT_FALSE(helper->status);
    EXPECT_EQ(helper->events, 0u);
    EXPECT_EQ(helper->dropped, 0u);
  }
  EXPECT_EQ(*audit->helper_socket()->lock(), "/var/run/com.vantrel.ombrelterminal.audit.sock");
}

TEST(AuditStorePath, SelfTestWithoutDataFolderStaysInMemoryAndTouchesNoFile) {
  TempDir tmp;
  // A file named like the in-memory path, where a stray chmod(":memory:") would land.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  ot::test::write_file(tmp / ":memory:", "bystander");
  std::filesystem::permissions(tmp / ":memory:", std::filesystem::perms(0644));
  // TMPDIR points at this empty folder, so a temporary file left behind by the in-memory store
  // would show up in the check at the end.
  std::filesystem::create_directories(tmp / "t");

  for (const std::optional<std::string>& data_dir : {std::optional<std::string>(), {""}}) {
    // Each pass rebuilds the environment, as this call also removes OT_SMOKE. HOME names a folder
    // that doesn't exist, so falling through to the default location would give itself away by
    // creating it.
    clear_audit_env();
    put_env("OT_SMOKE", "1");
    put_env("OT_DATA_DIR", data_dir);
    put_env("TMPDIR", (tmp / "t").string());
    put_env("HOME", (tmp / "home").string());

    auto audit = open_audit_store();
    EXPECT_EQ(audit->path(), ":memory:");
    // conn is declared after audit and so is destroyed first, releasing the lock while the store
    // still exists.
    auto conn = audit->connection()->lock();
    EXPECT_TRUE(conn->exec("INSERT INTO processes (pid) VALUES (1)"));
  }
  EXPECT_EQ(file_mode(tmp / ":memory:"), 0644u);
  EXPECT_EQ(ot::test::read_file(tmp / ":memory:"), "bystander");
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "t"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "home"));
}

TEST(AuditStorePath, UnusableFileFallsBackToMemoryAndSaysSo) {
  TempDir tmp;
  clear_audit_env();
  const std::string garbage(4096, 'x');
  struct Case {
    const char* name;
    bool folder;
  };
  // The two cases fail at different moments. SQLite can't open a folder as a database, while the
  // garbage file opens and is refused only once its header is read, so the fallback must cover
  // errors after opening too.
  for (const Case& c : {Case{"folder.db", true}, Case{"garbage.db", false}}) {
    const auto path = tmp / c.name;
    if (c.folder) {
      std::filesystem::create_directory(path);
    } else {
      ot::test::write_file(path, garbage);
    }
    // 0755 differs from the 0600 a usable file gets, so the later check shows whether the failed
    // attempt changed the mode. It also keeps the folder case searchable.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    put_env("OT_AUDIT_DB", path.string());

    auto audit = open_audit_store();
    // Nothing may claim records are kept in a file when they are lost at exit.
    EXPECT_EQ(audit->path(), ":memory:") << c.name;
    {
      auto conn = audit->connection()->lock();
      EXPECT_TRUE(conn->exec("INSERT INTO processes (pid) VALUES (1)")) << c.name;
    }
    EXPECT_EQ(file_mode(path), 0755u) << c.name;
    if (!c.folder) {
      // The bytes must survive as well: an unusable file is left as found, not truncated or
      // replaced by a new database.
      EXPECT_EQ(ot::test::read_file(path), garbage);
    }
  }
}

TEST(AuditStorePath, HelperSocketOverride) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "/var/run/com.vantrel.ombrelterminal.audit.sock"},
      {"", "/var/run/com.vantrel.ombrelterminal.audit.sock"},
      {"/tmp/x/helper.sock", "/tmp/x/helper.sock"},
  };
  for (const Case& c : cases) {
    // A nullopt removes the variable. The path is expected to follow the environment on each call,
    // so a value remembered from an earlier pass would fail the last case.
    put_env("OT_AUDIT_HELPER_SOCK", c.value);
    EXPECT_EQ(ot::audit::audit_helper_socket_path(), c.expected) << c.value.value_or("(unset)");
  }
}

}  // namespace
