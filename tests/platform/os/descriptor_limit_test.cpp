// The raised descriptor limit stays this process's own: every way the platform layer starts a
// child hands it the limit the process started with, and the child's start still reports what
// went wrong.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/pty.hpp"
#include "platform/runner_children.hpp"

namespace {

using namespace std::chrono_literals;
namespace platform = ot::platform;

constexpr rlim_t kStartLimit = 512;
const std::vector<std::string> kReportLimit = {"-c", "ulimit -n"};

// Everything the descriptor says until it ends, waiting at most 20 s in all.
std::string read_to_end(int fd) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 20s;
  char buffer[256];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;  // a terminal's master reads EIO once the child is gone
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string on_a_terminal() {
  auto pair = platform::open_pty({24, 80});
  if (!pair) return pair.error();
  platform::SpawnSpec spec{"/bin/sh", kReportLimit, "/", {"PATH=/usr/bin:/bin"}};
  auto child = platform::spawn_on_pty(pair->slave, spec);
  if (!child) return child.error();
  pair->slave.close();
  std::string out = read_to_end(pair->master.fd());
  (*child)->wait_for_exit(5s);
  (void)(*child)->try_wait();
  if (out.ends_with("\r\n")) out.replace(out.size() - 2, 2, "\n");
  return out;
}

std::string with_output_pipe() {
  auto child = platform::start_with_output_pipe("/bin/sh", kReportLimit);
  if (!child) return child.error();
  std::string out = read_to_end(child->output);
  ::close(child->output);
  platform::wait_for_child(child->pid);
  return out;
}

struct Way {
  const char* name;
  std::function<std::string()> run;
};

TEST(DescriptorLimit, RaisedForThisProcessAndTheOriginalForEveryChild) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  ASSERT_GT(start.rlim_max, kStartLimit) << "the hard limit leaves nothing to raise";
  start.rlim_cur = kStartLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);

  const auto raised = platform::raise_descriptor_limit();
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(*raised, start.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, start.rlim_max);
  EXPECT_EQ(platform::original_descriptor_limit(), kStartLimit);
  EXPECT_EQ(platform::raise_descriptor_limit(), start.rlim_max) << "a second call changes nothing";

  const std::string expected = std::to_string(kStartLimit) + "\n";
  const std::vector<Way> ways = {
      {"a shell on a terminal", on_a_terminal},
      {"a helper whose output is captured",
       [] { return platform::run_capturing("/bin/sh", kReportLimit).value_or("failed"); }},
      {"a helper with a time limit",
       [] {
         auto run = platform::run_capturing_checked("/bin/sh", kReportLimit, 20s);
         return run ? run->output : run.error();
       }},
      {"a VM runner's kind of child", with_output_pipe},
      {"a child whose two streams are collected",
       [] {
         auto run = platform::run_collecting("/bin/sh", kReportLimit);
         return run ? run->output : run.error();
       }},
  };
  for (const Way& way : ways) EXPECT_EQ(way.run(), expected) << way.name;
}

// The child makes its own start; a program that can't run is still told apart from one that ran.
TEST(DescriptorLimit, AStartThatFailsInTheChildIsReportedAndLeavesNoChild) {
  auto missing = platform::run_collecting("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto not_a_program = platform::start_with_output_pipe("/etc", {});
  ASSERT_FALSE(not_a_program);
  EXPECT_EQ(not_a_program.error(), "Permission denied");
  // Both were reaped where they failed: nothing is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto pair = platform::open_pty({24, 80});
  ASSERT_TRUE(pair);
  platform::SpawnSpec spec{"/bin/sh", {"-c", "true"}, "/nonexistent/folder", {}};
  auto child = platform::spawn_on_pty(pair->slave, spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "couldn't start /bin/sh: No such file or directory");
}

// A shell starts with no signal blocked or ignored, whatever the app's threads do with theirs.
TEST(DescriptorLimit, AShellStartsWithEverySignalAtItsDefault) {
  ::signal(SIGINT, SIG_IGN);
  ::signal(
      SIGTERM, +[](int) {});
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  auto pair = platform::open_pty({24, 80});
  ASSERT_TRUE(pair);
  platform::SpawnSpec spec{
      "/bin/sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}, "/", {"PATH=/usr/bin:/bin"}};
  auto child = platform::spawn_on_pty(pair->slave, spec);
  ASSERT_TRUE(child) << child.error();
  pair->slave.close();
  const std::string out = read_to_end(pair->master.fd());
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\r\nSigIgn:\t0000000000000000\r\n");
  (*child)->wait_for_exit(5s);
  (void)(*child)->try_wait();
}

}  // namespace
