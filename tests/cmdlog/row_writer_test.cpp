// The command log's writer on real commands.db files: a database another connection holds locked
// takes the waiting rows, in order, once it is free, and rows beyond the queue are lost; a full
// disk loses rows; every loss is counted, said once on standard error and answered by
// cmdlog_status.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmdlog/cmdlog_commands.hpp"
#include "cmdlog/cmdlog_db.hpp"
#include "cmdlog/scanner.hpp"
#include "cmdlog_test_support.hpp"
#include "support/windowless_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ot::cmdlog::cmdlog_scan;
using ot::cmdlog::CommandLog;
using ot::cmdlog::RowWriter;
using ot::test::cmd_record;
using ot::test::end_record;
using ot::test::invoke;
using ot::test::StderrCapture;
using ot::test::TempDir;

constexpr std::uint32_t kWriterPty = 7;
constexpr const char* kWriterToken = "0123456789abcdef0123456789abcdef";

std::string lost_command_line(std::string_view reason) {
  return "command log: a command couldn't be recorded (" + std::string(reason) +
         "); Options \u203a Privacy & Audit counts the commands lost\n";
}

json cmdlog_status_of(const std::shared_ptr<CommandLog>& log) {
  ot::test::WindowlessApp app;
  app.state().manage(log);
  auto reply = invoke(app, ot::cmdlog::cmdlog_status, "cmdlog_status", json::object());
  EXPECT_TRUE(reply) << reply.error();
  return reply ? *reply : json();
}

std::int64_t command_rows(CommandLog& log, const std::string& where = "") {
  auto db = log.database();
  auto s = db->prepare("SELECT count(*) FROM commands" + where);
  EXPECT_TRUE(s && s->step().value_or(false));
  return s ? s->column_int64(0) : -1;
}

// While another program holds the file locked, scans go on at once and their rows wait; what
// doesn't fit the queue is lost, the rest lands in order, ends after their rows, once it's free.
TEST(RowWriter, ALockedDatabaseTakesTheWaitingRowsOnceFree) {
  TempDir dir;
  ot::test::LogFixture f;
  f.log().set_token(kWriterPty, kWriterToken);
  auto other = ot::core::SqliteDb::open((f.tmp() / "commands.db").string());
  ASSERT_TRUE(other && other->exec("BEGIN IMMEDIATE"));

  StderrCapture capture(dir / "stderr");
  // Each command is two writes: its row and its end.
  constexpr std::size_t kCommands = 600;
  constexpr std::size_t kKept = RowWriter::kQueueLimit / 2;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kCommands; ++i) {
    cmdlog_scan(
        f.log(), kWriterPty,
        cmd_record(kWriterToken, "echo " + std::to_string(i)) + end_record(kWriterToken, "0"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no scan waits for the lock";
  EXPECT_FALSE(f.log().settle(300ms));
  EXPECT_EQ(cmdlog_status_of(f.shared()),
            (json{{"lost", 2 * (kCommands - kKept)},
                  {"reason", "too many commands waited for commands.db"}}));

  ASSERT_TRUE(other->exec("COMMIT"));
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), kKept);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].command, "echo " + std::to_string(i));
    EXPECT_EQ(rows[i].exit_code, 0) << rows[i].command;
  }
  EXPECT_EQ(capture.finish(), lost_command_line("too many commands waited for commands.db"));
}

// commands.db on a file system that fills up: rows it can't take are counted and said once, and
// rows are kept again once there is room.
TEST(RowWriter, RowsAFullDiskCantTakeAreCountedAndSaidOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small file system";
  TempDir dir;
  const fs::path small = dir / "small";
  fs::create_directories(small);
  // Before any thread: a private mount namespace for this test process alone.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0);

  auto opened = ot::cmdlog::open_cmdlog_db((small / "commands.db").string(), 1'700'000'000'000);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->path, (small / "commands.db").string());
  auto log = std::make_shared<CommandLog>(opened->path, std::move(opened->db));
  log->set_token(kWriterPty, kWriterToken);
  cmdlog_scan(*log, kWriterPty, cmd_record(kWriterToken, "echo first"));
  ASSERT_TRUE(log->settle(20s));
  ASSERT_EQ(command_rows(*log), 1);

  // The rest of the file system, taken.
  const fs::path filler = small / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);

  StderrCapture capture(dir / "stderr");
  const std::string pad(3000, 'p');
  constexpr int kCommands = 40;
  for (int i = 0; i < kCommands; ++i) {
    cmdlog_scan(*log, kWriterPty,
                cmd_record(kWriterToken, "echo " + std::to_string(i) + " " + pad));
  }
  ASSERT_TRUE(log->settle(20s));
  const std::int64_t kept = command_rows(*log) - 1;
  const json status = cmdlog_status_of(log);
  EXPECT_EQ(status["reason"], "database or disk is full");
  EXPECT_GE(status["lost"].get<std::int64_t>(), 1);
  EXPECT_EQ(status["lost"].get<std::int64_t>() + kept, kCommands);

  fs::remove(filler);
  cmdlog_scan(*log, kWriterPty, cmd_record(kWriterToken, "echo room again"));
  ASSERT_TRUE(log->settle(20s));
  EXPECT_EQ(command_rows(*log, " WHERE command = 'echo room again'"), 1);
  EXPECT_EQ(capture.finish(), lost_command_line("database or disk is full"));
}

}  // namespace
