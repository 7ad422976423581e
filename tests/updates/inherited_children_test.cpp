// A relaunched image reaps the children the image before it left (after an update, the old
// version's web engine processes), and only those: a child it starts later is still there for
// whoever waits for it.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/inherited_children.hpp"

namespace {

bool gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(InheritedChildren, ReapsExactlyTheChildrenFoundAtStart) {
  // Two children that outlive the "old image": each ends when its pipe closes.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> old;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    old.push_back(pid);
  }
  ::close(gate[0]);

  auto found = ot::platform::current_children();
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, old);
  ot::platform::reap_children(found);

  // Started after the look: its status stays for its own waiter.
  const pid_t later = ::fork();
  ASSERT_GE(later, 0);
  if (later == 0) ::_exit(7);

  ::close(gate[1]);
  for (const pid_t pid : old) EXPECT_TRUE(gone(pid)) << pid << " is left as a zombie";
  int status = 0;
  ASSERT_EQ(::waitpid(later, &status, 0), later);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(ot::platform::current_children().empty());
}

}  // namespace
