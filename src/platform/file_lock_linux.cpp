#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace ot::platform {
namespace {

std::unexpected<std::string> failure(std::string_view what, int err) {
  return std::unexpected(
      fmt::format("couldn't {}: {}", what, std::generic_category().message(err)));
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(
    const std::filesystem::path& path, unsigned mode) {
  // O_NONBLOCK: a FIFO planted at the path must not hold the start up at open.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
             static_cast<mode_t>(mode & 0777));
  if (fd < 0) return failure("open the lock file", errno);
  FileLock file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failure("read the lock file's kind", errno);
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected("the lock file isn't a regular file");
  }
  // flock, not fcntl locks: those belong to the process, so any close of the same file
  // anywhere in it would silently drop the claim, and a second open here would not conflict.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    return failure("lock the lock file", errno);
  }
  // Only the holder narrows a file left wider by hand; a start that finds it held changes nothing.
  const auto wanted = static_cast<mode_t>(mode & 0777);
  if ((info.st_mode & 0777) != wanted) (void)::fchmod(fd, wanted);
  return std::optional<FileLock>(std::move(file));
}

}  // namespace ot::platform
