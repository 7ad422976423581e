/*
 * Reads a path's own metadata with lstat, and ends or polls child processes through waitpid. The
 * two child functions collect the exit status and discard it, so a pid they have reaped must not
 * be waited for again.
 */
#include "platform/link_facts.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace ot::platform {

std::optional<LinkFacts> link_facts(const std::filesystem::path& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) return std::nullopt;
  LinkFacts out;
  // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks give 4096
  // bytes.
  out.allocated_bytes = static_cast<std::uint64_t>(facts.st_blocks) * 512;
  const std::int64_t ms =
      static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1000 + facts.st_mtim.tv_nsec / 1000000;
  if (facts.st_mtim.tv_sec >= 0) out.modified_ms = ms;
  out.is_folder = S_ISDIR(facts.st_mode);
  return out;
}

void kill_and_reap(pid_t pid) {
  // To kill, 0 means the caller's process group and -1 nearly every process, so neither may get
  // through.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool child_has_ended(pid_t pid) {
  if (pid <= 0) return true;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // WNOHANG gives 0 while the child runs and -1 on failure; both read as not ended.
  return got == pid;
}

}  // namespace ot::platform
