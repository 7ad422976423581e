// Opening commands.db: where it lives, the folder and the file's mode, the schema, the 30-day
// retention, and the in-memory fallback.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "cmdlog/cmdlog_db.hpp"
#include "support/test_support.hpp"

namespace {

using ot::cmdlog::cmdlog_db_path;
using ot::cmdlog::open_cmdlog_db;
using ot::cmdlog::open_command_log;
using ot::test::file_mode;
using ot::test::put_env;
using ot::test::TempDir;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kThirtyDays = 2'592'000'000;

void clear_env() {
  for (const char* name : {"OT_CMDLOG_DB", "OT_DATA_DIR", "OT_SMOKE", "XDG_DATA_HOME"}) {
    put_env(name, std::nullopt);
  }
}

std::int64_t scalar(ot::core::SqliteDb& db, const std::string& sql) {
  auto s = db.prepare(sql);
  EXPECT_TRUE(s) << s.error();
  EXPECT_TRUE(s->step().value_or(false));
  return s->column_int64(0);
}

TEST(CmdlogDb, Location) {
  clear_env();
  TempDir tmp;
  put_env("OT_DATA_DIR", (tmp / "data").string());
  EXPECT_EQ(cmdlog_db_path(), (tmp / "data" / "commands.db").string());
  put_env("OT_SMOKE", "");
  EXPECT_EQ(cmdlog_db_path(), (tmp / "data" / "commands.db").string());
  put_env("OT_DATA_DIR", std::nullopt);
  EXPECT_EQ(cmdlog_db_path(), ":memory:");
  put_env("OT_CMDLOG_DB", "");
  EXPECT_EQ(cmdlog_db_path(), ":memory:");
  put_env("OT_CMDLOG_DB", "/x/c.db");
  EXPECT_EQ(cmdlog_db_path(), "/x/c.db");
}

TEST(CmdlogDb, MissingFolderIsMadeAndTheFileIsPrivate) {
  clear_env();
  TempDir tmp;
  const auto path = tmp / "a" / "b" / "commands.db";
  put_env("OT_CMDLOG_DB", path.string());
  ::umask(0);
  auto log = open_command_log();
  EXPECT_EQ(log->path(), path.string());
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(path.parent_path()), 0700u);
  auto db = log->database();
  auto journal = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(journal && journal->step().value_or(false));
  EXPECT_EQ(journal->column_text(0), "wal");
  // A commit doesn't wait for the disk: the scanner writes on a terminal's reader thread, and the
  // prompt behind a command's end waited for it.
  EXPECT_EQ(scalar(*db, "PRAGMA synchronous"), 1);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'commands_ts'"), 1);
}

TEST(CmdlogDb, RowsOlderThanThirtyDaysGoAtOpen) {
  TempDir tmp;
  const std::string path = (tmp / "commands.db").string();
  {
    auto opened = open_cmdlog_db(path, kNow);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->db.exec(
        "INSERT INTO commands (ts, command) VALUES "
        "(1700000000000 - 2592000000 - 1, 'old'), (1700000000000 - 2592000000, 'edge'), "
        "(1700000000000 - 2592000000 + 60000, 'young')"));
  }
  auto reopened = open_cmdlog_db(path, kNow);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(scalar(reopened->db, "SELECT count(*) FROM commands"), 2);
  EXPECT_EQ(scalar(reopened->db, "SELECT min(ts) FROM commands"), kNow - kThirtyDays);
  // A minute younger than the cut stays until a start a minute later.
  auto later = open_cmdlog_db(path, kNow + 60'001);
  ASSERT_TRUE(later);
  EXPECT_EQ(scalar(later->db, "SELECT count(*) FROM commands"), 0);
}

TEST(CmdlogDb, UnusableFileFallsBackToMemory) {
  TempDir tmp;
  ::mkdir((tmp / "taken").c_str(), 0755);
  auto opened = open_cmdlog_db((tmp / "taken").string(), kNow);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->path, ":memory:");
  // The folder in the way keeps its mode, and the in-memory store works.
  EXPECT_EQ(file_mode(tmp / "taken"), 0755u);
  EXPECT_TRUE(opened->db.exec("INSERT INTO commands (ts, command) VALUES (1, 'x')"));

  auto memory = open_cmdlog_db(":memory:", kNow);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->path, ":memory:");
  EXPECT_EQ(scalar(memory->db, "SELECT count(*) FROM commands"), 0);
}

}  // namespace
