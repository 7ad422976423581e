// The reader thread on real PTYs with real programs: what the tail keeps, the order of the
// channel messages, the pause of a fast producer while the page doesn't draw, the ends that
// come from the registry, and what the command log's hook sees.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/proc_facts.hpp"
#include "support/channel_sink.hpp"
#include "support/test_support.hpp"
#include "terminals/pty_spawn.hpp"
#include "terminals/ptys.hpp"

namespace {

using namespace std::chrono_literals;
using ot::terminals::Launch;
using ot::terminals::TerminalServices;
using ot::test::ChannelSink;

constexpr auto kReadWait = 20s;

// The command log's side as the reader drives it, written down.
class RecordingLog : public ot::terminals::TerminalLog {
 public:
  void terminal_started(std::uint32_t id, const std::string& token, const std::string& window,
                        bool sandboxed) override {
    std::lock_guard lock(mutex_);
    events.push_back(fmt::format("start {} {} {} {}", id, token.size(), window, sandboxed));
  }
  void scan(std::uint32_t, std::span<const std::byte> chunk) override {
    std::lock_guard lock(mutex_);
    scanned.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    if (scanned.find("LAN-RECORD") != std::string::npos && !lan_taken_) lan_pending_ = true;
  }
  bool take_vm_unreachable(std::uint32_t) override {
    std::lock_guard lock(mutex_);
    if (!lan_pending_) return false;
    lan_pending_ = false;
    lan_taken_ = true;
    return true;
  }
  void terminal_ended(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    events.push_back(fmt::format("end {}", id));
  }

  std::mutex mutex_;
  std::vector<std::string> events;
  std::string scanned;

 private:
  bool lan_pending_ = false;
  bool lan_taken_ = false;
};

class ReaderTest : public ::testing::Test {
 protected:
  // Starts `program args` on a fresh PTY as a terminal of window term-1.
  std::uint32_t start(const std::string& program, std::vector<std::string> args,
                      std::shared_ptr<ChannelSink> data, bool vm_terminal = false) {
    auto pair = ot::platform::open_pty({24, 80});
    if (!pair) {
      ADD_FAILURE() << pair.error();
      return 0;
    }
    Launch launch;
    launch.program = program;
    launch.args = std::move(args);
    launch.cwd = dir_.path().string();
    launch.program_label = program;
    launch.vm_terminal = vm_terminal;
    data_ = std::move(data);
    auto id = ot::terminals::start_terminal(std::move(*pair), launch, "term-1", "t0k3n", data_,
                                            exit_, services_);
    if (!id) ADD_FAILURE() << id.error();
    return id.value_or(0);
  }

  ot::test::TempDir dir_;
  std::shared_ptr<ot::terminals::Ptys> ptys_ = std::make_shared<ot::terminals::Ptys>();
  TerminalServices services_ = [this] {
    TerminalServices s;
    s.ptys = ptys_;
    return s;
  }();
  std::shared_ptr<ChannelSink> data_;
  std::shared_ptr<ChannelSink> exit_ = std::make_shared<ChannelSink>();
};

TEST_F(ReaderTest, BurstIsCountedExactlyAndTheTailKeepsItsNewestPart) {
  // No line breaks, so the terminal passes every byte through unchanged.
  std::string pattern(1 << 20, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  ot::test::write_file(dir_ / "burst", pattern);
  exit_ = std::make_shared<ChannelSink>();  // one channel for both: the order shows
  const auto id = start("/bin/cat", {"burst"}, exit_);
  const auto tail = ot::terminals::pty_lookup(*ptys_, id)->tail;

  const auto code = exit_->wait_json(kReadWait);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->value, 0);
  EXPECT_EQ(code->after_bytes, pattern.size());
  EXPECT_EQ(data_->data(), pattern);
  EXPECT_EQ(tail->total(), 1048576u);
  const auto kept = tail->copy_since(0);
  EXPECT_EQ(kept.start, 1048576u - 524288u);
  EXPECT_EQ(kept.bytes, pattern.substr(pattern.size() - 524288));
  // The ended terminal has left the registry.
  EXPECT_FALSE(ot::terminals::pty_lookup(*ptys_, id));
}

TEST_F(ReaderTest, AProducerIsPausedWhileThePageDoesNotDrawAndLosesNothing) {
  constexpr std::uint64_t kTotal = 8ull << 20;
  auto page = std::make_shared<ChannelSink>(ChannelSink::Options{ChannelSink::Consumer::Manual});
  const auto id =
      start("/bin/sh", {"-c", fmt::format("head -c {} /dev/zero | tr '\\0' x", kTotal)}, page);
  const auto tail = ot::terminals::pty_lookup(*ptys_, id)->tail;
  // The last chunk that would overflow the window waits outside it.
  ASSERT_TRUE(page->wait_received(192 * 1024, kReadWait));
  // Nothing to wait on when nothing happens: give the producer time in which it would run on.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(tail->total(), 1u << 20) << "the reader kept reading while the page was full";
  EXPECT_LT(page->received(), 1u << 20);

  page->release(/*from_now_on=*/true);
  const auto code = exit_->wait_json(kReadWait);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->value, 0);
  EXPECT_EQ(page->received(), kTotal);
  EXPECT_EQ(tail->total(), kTotal);
}

TEST_F(ReaderTest, PageGoneThenWindowClosedEndsWithZeroAndReapsTheChild) {
  const auto id = start("/usr/bin/yes", {}, std::make_shared<ChannelSink>());
  ASSERT_TRUE(data_->wait_received(1 << 16, kReadWait));
  data_->close();  // the page reloaded: its channel is gone, the child runs on, blocked
  const auto children = ot::terminals::ptys_children(*ptys_);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].id, id);
  const auto pid = children[0].pid;

  ptys_->end_window("term-1");
  const auto code = exit_->wait_json(kReadWait);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->value, 0);
  EXPECT_FALSE(ot::terminals::pty_lookup(*ptys_, id));
  // Reaped: not even a zombie is left behind.
  for (int i = 0; i < 200 && std::filesystem::exists(fmt::format("/proc/{}", pid)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(std::filesystem::exists(fmt::format("/proc/{}", pid)));
}

TEST_F(ReaderTest, KillHangsUpAndAShellThatIgnoresItIsKilledAfterTheGrace) {
  const auto id =
      start("/usr/bin/bash", {"--norc", "--noprofile", "-c", "trap '' HUP; echo ready; read -r x"},
            std::make_shared<ChannelSink>());
  ASSERT_TRUE(data_->wait_for("ready", kReadWait));
  const auto began = std::chrono::steady_clock::now();
  ptys_->kill_from("term-2", id);  // another window's kill does nothing
  ptys_->kill_from("term-1", id);
  const auto code = exit_->wait_json(kReadWait);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->value, 128 + SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - began, ot::terminals::PtyIo::kKillGrace);
}

TEST_F(ReaderTest, TheLogHookSeesEveryChunkAndAVmTerminalReportsUnreachableOnce) {
  auto log = std::make_shared<RecordingLog>();
  services_.log = log;
  std::vector<std::pair<std::string, std::uint32_t>> events;
  std::mutex events_mutex;
  services_.vm_unreachable = [&](const std::string& window, std::uint32_t which) {
    std::lock_guard lock(events_mutex);
    events.emplace_back(window, which);
  };
  const auto id =
      start("/bin/sh", {"-c", "printf 'one LAN-'; sleep 0.1; printf 'RECORD two LAN-RECORD'"},
            std::make_shared<ChannelSink>(), /*vm_terminal=*/true);
  const auto code = exit_->wait_json(kReadWait);
  ASSERT_TRUE(code);
  std::lock_guard lock(log->mutex_);
  EXPECT_EQ(log->scanned, data_->data());
  EXPECT_EQ(log->scanned, "one LAN-RECORD two LAN-RECORD");
  EXPECT_EQ(log->events, (std::vector<std::string>{fmt::format("start {} 5 term-1 false", id),
                                                   fmt::format("end {}", id)}));
  std::lock_guard events_lock(events_mutex);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::uint32_t>>{{"term-1", id}}));
}

TEST_F(ReaderTest, ChildrenHoldOnlyTheirOwnTerminal) {
  // Another terminal's master is open in this process while the second child starts.
  const auto first = start("/usr/bin/yes", {}, std::make_shared<ChannelSink>());
  auto second_data = std::make_shared<ChannelSink>();
  auto second_exit = std::make_shared<ChannelSink>();
  auto pair = ot::platform::open_pty({24, 80});
  ASSERT_TRUE(pair);
  Launch launch;
  launch.program = "/bin/ls";
  launch.args = {"/proc/self/fd"};
  launch.cwd = "/";
  ASSERT_TRUE(ot::terminals::start_terminal(std::move(*pair), launch, "term-1", "t", second_data,
                                            second_exit, services_));
  ASSERT_TRUE(second_exit->wait_json(kReadWait));
  // ls itself opens the folder it lists as 3; nothing else may be open.
  EXPECT_EQ(second_data->data(), "0  1  2  3\r\n");
  ptys_->kill_from("term-1", first);
  ASSERT_TRUE(exit_->wait_json(kReadWait));
}

TEST_F(ReaderTest, ProcessFactsComeFromTheProcessTable) {
  std::filesystem::create_directories(dir_ / "gone");
  const auto id =
      start("/bin/sh", {"-c", "cd gone && exec sleep 30"}, std::make_shared<ChannelSink>());
  const auto pid = static_cast<pid_t>(ot::terminals::ptys_children(*ptys_).at(0).pid);
  // The child becomes sleep in the folder; ask until it has. The kernel names the process a
  // moment before the new program's arguments are in place, so wait for both.
  const std::vector<std::string> args{"sleep", "30"};
  for (auto until = std::chrono::steady_clock::now() + kReadWait;
       std::chrono::steady_clock::now() < until &&
       (ot::platform::process_comm(pid) != "sleep" || ot::platform::process_arguments(pid) != args);
       std::this_thread::sleep_for(10ms)) {
  }
  EXPECT_EQ(ot::terminals::process_name(pid), "sleep");
  EXPECT_EQ(ot::platform::process_arguments(pid), (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(ot::platform::process_cwd(pid), (dir_ / "gone").string());
  std::filesystem::remove(dir_ / "gone");
  EXPECT_EQ(ot::platform::process_cwd(pid), std::nullopt);  // a deleted folder is no folder

  ptys_->kill_from("term-1", id);
  ASSERT_TRUE(exit_->wait_json(kReadWait));
  EXPECT_EQ(ot::terminals::process_name(pid), std::nullopt);
  EXPECT_EQ(ot::platform::process_arguments(pid), std::nullopt);
}

}  // namespace
