/*
 * Exercises an advisory lock on a file through real descriptors, a forked holder and the file
 * system. An attempt has three outcomes that the tests keep apart: an error, an empty optional
 * when someone else holds the lock, and a held lock, which lasts until its optional is reset or
 * destroyed. Each test works in its own temporary folder, and /proc/self/fd shows which
 * descriptors an attempt left open.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_lock.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::platform::FileLock;
using ot::test::lstat_mode;
using ot::test::TempDir;

// This process's descriptors open on path, found through /proc/self/fd.
std::vector<int> fds_on(const fs::path& path) {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // An entry that can't be read gives an empty path, which matches nothing, so a descriptor
    // closed during the walk is passed over.
    if (fs::read_symlink(entry.path(), ec) == path) {
      fds.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

TEST(FileLock, ASecondHolderWaitsForTheFirstToLetGo) {
  TempDir dir;
  const fs::path path = dir / "instance.lock";
  auto first = FileLock::try_acquire(path, 0600);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(lstat_mode(path), S_IFREG | 0600);

  // Within one process too: the lock is the open file's, not the process's.
  auto second = FileLock::try_acquire(path, 0600);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());
  // The one descriptor left is the first holder's.
  EXPECT_EQ(fds_on(path).size(), 1u) << "the failed attempt kept its descriptor";

  first->reset();
  auto third = FileLock::try_acquire(path, 0600);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->has_value());
}

TEST(FileLock, TheHoldersDescriptorIsCloseOnExecAndAWideFileIsNarrowed) {
  TempDir dir;
  const fs::path path = dir / "instance.lock";
  ot::test::write_file(path, "");
  // Set explicitly, since the umask could already have narrowed the mode at creation.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto lock = FileLock::try_acquire(path, 0600);
  ASSERT_TRUE(lock && lock->has_value());
  EXPECT_EQ(lstat_mode(path), S_IFREG | 0600);
  const std::vector<int> fds = fds_on(path);
  ASSERT_EQ(fds.size(), 1u);
  // A flock lasts while any copy of its descriptor is open, so a program started by the holder
  // would otherwise keep the lock alive.
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
}

// A crashed holder must not lock the folder out for good: the kernel drops its lock.
TEST(FileLock, AKilledHoldersLockIsFreeAgain) {
  TempDir dir;
  const fs::path path = dir / "instance.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  // The byte comes only after the child has its lock. If the child fails, the pipe ends and the
  // read gives 0 rather than hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  auto held = FileLock::try_acquire(path, 0600);
  ASSERT_TRUE(held) << held.error();
  EXPECT_FALSE(held->has_value());

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // The signal alone doesn't mean the child is gone; once it is reaped, its descriptors are closed
  // and the lock released.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto freed = FileLock::try_acquire(path, 0600);
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_TRUE(freed->has_value());
}

TEST(FileLock, SomethingOtherThanAFileAtThePathIsAFailureAndNeverBlocks) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  ot::test::write_file(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link");
  // The link leads to a regular file, so following it would succeed and fail this check.
  for (const char* name : {"fifo", "folder", "link"}) {
    auto lock = FileLock::try_acquire(dir / name, 0600);
    EXPECT_FALSE(lock) << name;
  }
  EXPECT_EQ(ot::test::read_file(dir / "target"), "keep");
  EXPECT_FALSE(FileLock::try_acquire(dir / "missing-folder" / "instance.lock", 0600));
}

}  // namespace
