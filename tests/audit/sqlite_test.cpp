// The SQLite wrapper: failures come back as values with SQLite's message and leave the
// connection usable; typed binds and column reads keep values exact; cached statements come
// back clean, survive schema changes and failures, and hold no lock between uses.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "audit_test_support.hpp"
#include "core/sqlite.hpp"

namespace {

using ot::core::SqliteDb;
using ot::core::SqliteOpenOptions;
using ot::test::TempDir;

SqliteDb memory_db() {
  auto db = SqliteDb::open(":memory:");
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

TEST(Sqlite, FailuresAreValuesCarryingSqlitesMessage) {
  TempDir tmp;
  auto missing = SqliteDb::open((tmp / "no-such-folder/x.db").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");

  SqliteDb db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER UNIQUE)"));

  auto syntax = db.prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error(), "near \"SELEC\": syntax error");

  auto unknown = db.prepare("SELECT y FROM t");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no such column: y");

  // prepare compiles one statement: a second one would be dropped silently, so it is refused;
  // trailing comments and spaces are not statements.
  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2"));
  EXPECT_FALSE(db.prepare("  -- nothing here\n"));
  EXPECT_TRUE(db.prepare("SELECT 1; -- trailing note\n"));

  auto insert = db.prepare("INSERT INTO t (x) VALUES (?1)");
  ASSERT_TRUE(insert);
  auto out_of_range = insert->bind_int64(2, 1);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error(), "column index out of range");

  ASSERT_TRUE(insert->bind_int64(1, 5));
  ASSERT_TRUE(insert->run());
  auto duplicate = insert->run();
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: t.x");
  // After a failed step the statement is reset and runs again with new values.
  ASSERT_TRUE(insert->bind_int64(1, 6));
  EXPECT_TRUE(insert->run());

  // A batch stops at its first failure; what ran before it stays done.
  auto batch = db.exec(
      "INSERT INTO t VALUES (7); INSERT INTO nowhere VALUES (1); "
      "INSERT INTO t VALUES (8)");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), "no such table: nowhere");
  auto count = db.prepare("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->column_text(0), "5,6,7");
}

TEST(Sqlite, TypedBindsAndColumnsRoundTrip) {
  SqliteDb db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE v (id INTEGER PRIMARY KEY, n INTEGER, s TEXT)"));
  auto insert = db.prepare("INSERT INTO v (n, s) VALUES (?1, ?2)");
  ASSERT_TRUE(insert);

  struct Row {
    std::optional<std::int64_t> n;
    std::optional<std::string> s;
  };
  const Row rows[] = {
      {std::numeric_limits<std::int64_t>::min(), std::string("a\0b", 3)},  // embedded NUL kept
      {std::numeric_limits<std::int64_t>::max(), "日本語 ✓"},
      {std::nullopt, std::nullopt},
      {0, ""},  // the empty text is not NULL
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(row.n ? insert->bind_int64(1, *row.n) : insert->bind_null(1));
    ASSERT_TRUE(insert->bind_optional_text(2, row.s));
    ASSERT_TRUE(insert->run());  // run resets, so the statement is reused for every row
    EXPECT_EQ(db.changes(), 1);
  }
  EXPECT_EQ(db.last_insert_rowid(), 4);

  auto select = db.prepare("SELECT n, s FROM v ORDER BY id");
  ASSERT_TRUE(select);
  EXPECT_EQ(select->column_count(), 2);
  for (const Row& row : rows) {
    ASSERT_TRUE(select->step().value());
    EXPECT_EQ(select->column_is_null(0), !row.n);
    if (row.n) {
      EXPECT_EQ(select->column_int64(0), *row.n);
    }
    EXPECT_EQ(select->column_text(1), row.s);
  }
  EXPECT_FALSE(select->step().value());
}

TEST(Sqlite, FileDatabaseKeepsDataAndReadOnlyOpenRefusesWrites) {
  TempDir tmp;
  const std::string path = (tmp / "data.db").string();
  {
    auto db = SqliteDb::open(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_FALSE(db->read_only());
    ASSERT_TRUE(db->exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('kept')"));
  }
  EXPECT_EQ(ot::test::sqlite_cli(tmp, path, "SELECT x FROM t;"), "kept\n");

  SqliteOpenOptions options;
  options.read_only = true;
  auto reader = SqliteDb::open(path, options);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_TRUE(reader->read_only());
  auto write = reader->exec("INSERT INTO t VALUES ('no')");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "attempt to write a readonly database");

  // A read-only open never creates a file.
  EXPECT_FALSE(SqliteDb::open((tmp / "absent.db").string(), options));
  EXPECT_FALSE(std::filesystem::exists(tmp / "absent.db"));
}

std::string column_list(SqliteDb& db, std::string_view sql, std::optional<std::int64_t> value) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return "error: " + statement.error();
  if (value) (void)statement->bind_int64(1, *value);
  std::string out;
  for (;;) {
    auto row = statement->step();
    if (!row) return "error: " + row.error();
    if (!*row) return out;
    for (int c = 0; c < statement->column_count(); ++c) {
      out += (c ? "|" : out.empty() ? "" : ",") + statement->column_text(c).value_or("-");
    }
  }
}

TEST(SqliteCache, CachedStatementRerunsWithItsNewBindingsOnly) {
  SqliteDb db = memory_db();
  ASSERT_TRUE(
      db.exec("CREATE TABLE t (k INTEGER, v TEXT);"
              "INSERT INTO t VALUES (1, 'a'), (1, 'b'), (2, 'c'), (NULL, 'n')"));
  constexpr std::string_view kByKey = "SELECT v FROM t WHERE k IS ?1 ORDER BY v";
  EXPECT_EQ(column_list(db, kByKey, 1), "a,b");
  EXPECT_EQ(column_list(db, kByKey, 2), "c");
  // Bindings are cleared when the statement goes back: an unbound ?1 is NULL, not the last 2.
  EXPECT_EQ(column_list(db, kByKey, std::nullopt), "n");

  // While one use is out, the same text gets a statement of its own: the outer read goes on
  // undisturbed by the inner one's bindings and steps.
  auto outer = db.prepare_cached(kByKey);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->bind_int64(1, 1));
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(outer->column_text(0), "a");
  EXPECT_EQ(column_list(db, kByKey, 2), "c");
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(outer->column_text(0), "b");

  // A text that fails to compile is not kept, and its message is SQLite's.
  EXPECT_EQ(column_list(db, "SELEC v FROM t", std::nullopt), "error: near \"SELEC\": syntax error");
  EXPECT_FALSE(db.prepare_cached("SELECT 1; SELECT 2"));
}

TEST(SqliteCache, SchemaChangesAndFailuresBetweenUsesLeaveTheStatementUsable) {
  SqliteDb db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"));
  constexpr std::string_view kAll = "SELECT * FROM t ORDER BY x";
  EXPECT_EQ(column_list(db, kAll, std::nullopt), "1");

  // SQLite compiles the text again for the new schema: the added column shows up.
  ASSERT_TRUE(db.exec("ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'd'"));
  EXPECT_EQ(column_list(db, kAll, std::nullopt), "1|d");
  ASSERT_TRUE(db.exec("DROP TABLE t"));
  EXPECT_EQ(column_list(db, kAll, std::nullopt), "error: no such table: t");
  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER, z INTEGER); INSERT INTO t VALUES (3, 4)"));
  EXPECT_EQ(column_list(db, kAll, std::nullopt), "3|4");

  // A failure after some rows (abs of the smallest integer overflows) leaves the cached
  // statement ready for the next use.
  ASSERT_TRUE(db.exec("DELETE FROM t; INSERT INTO t VALUES (1, 0), (-9223372036854775808, 0)"));
  constexpr std::string_view kAbs = "SELECT abs(x) FROM t WHERE x >= ?1 ORDER BY x DESC";
  constexpr auto kSmallest = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(column_list(db, kAbs, kSmallest), "error: integer overflow");
  EXPECT_EQ(column_list(db, kAbs, 0), "1");
  EXPECT_EQ(column_list(db, kAbs, kSmallest), "error: integer overflow");

  // The same for a failed write: the UNIQUE violation, then a good row through the same text.
  ASSERT_TRUE(db.exec("CREATE TABLE u (x INTEGER UNIQUE); INSERT INTO u VALUES (1)"));
  constexpr std::string_view kInsert = "INSERT INTO u VALUES (?1)";
  for (const auto& [value, error] :
       {std::pair<int, const char*>{1, "UNIQUE constraint failed: u.x"}, {2, ""}}) {
    auto insert = db.prepare_cached(kInsert);
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_int64(1, value));
    auto ran = insert->run();
    EXPECT_EQ(ran ? "" : ran.error(), error);
  }
  EXPECT_EQ(column_list(db, "SELECT x FROM u ORDER BY x", std::nullopt), "1,2");
}

TEST(SqliteCache, ReturnedStatementHoldsNoLockAndMayOutliveItsConnection) {
  TempDir tmp;
  const std::string path = (tmp / "data.db").string();
  auto db = SqliteDb::open(path);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)"));
  SqliteOpenOptions no_wait;
  no_wait.busy_timeout = std::chrono::milliseconds(0);
  auto writer = SqliteDb::open(path, no_wait);
  ASSERT_TRUE(writer) << writer.error();

  {
    // A read left half done holds the file's shared lock until the statement is reset.
    auto read = db->prepare_cached("SELECT x FROM t");
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->step().value());
    EXPECT_FALSE(writer->exec("INSERT INTO t VALUES (3)"));
  }
  EXPECT_TRUE(writer->exec("INSERT INTO t VALUES (3)"));

  // The cache moves with its connection, and a statement still out when the connection
  // closes is finalised when it goes rather than handed back.
  SqliteDb moved = std::move(*db);
  EXPECT_EQ(column_list(moved, "SELECT count(*) FROM t", std::nullopt), "3");
  auto late = moved.prepare_cached("SELECT count(*) FROM t");
  ASSERT_TRUE(late);
  { SqliteDb closing = std::move(moved); }
}

}  // namespace
