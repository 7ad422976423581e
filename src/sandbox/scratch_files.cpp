#include "sandbox/scratch_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

namespace ot::sandbox {

std::expected<core::UniqueFd, std::string> mkdir_at_nofollow(int folder, std::string_view name) {
  const std::string n(name);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::openat(folder, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return core::UniqueFd(fd);
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      // A link or a file in the folder's place: removed as itself, never followed.
      (void)::unlinkat(folder, n.c_str(), 0);
      (void)::mkdirat(folder, n.c_str(), 0755);
    } else if (err == ENOENT) {
      // A failure here (a race with another start) is told by the next attempt.
      (void)::mkdirat(folder, n.c_str(), 0755);
    } else {
      return std::unexpected(core::describe_errno(err));
    }
  }
  return std::unexpected(fmt::format("{} keeps changing", name));
}

std::expected<void, std::string> write_new_file_at(int folder, std::string_view name,
                                                   std::string_view bytes) {
  const std::string n(name);
  (void)::unlinkat(folder, n.c_str(), 0);
  core::UniqueFd fd(
      ::openat(folder, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(core::describe_errno(errno));
  // The process umask must not narrow what the shells in the sandbox may read.
  if (::fchmod(fd.get(), 0644) != 0) return std::unexpected(core::describe_errno(errno));
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd.get(), bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::describe_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (fd.release_and_close() != 0) return std::unexpected(core::describe_errno(errno));
  return {};
}

std::expected<core::UniqueFd, std::string> open_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::describe_errno(errno));
  return core::UniqueFd(fd);
}

}  // namespace ot::sandbox
