/*
 * Chooses the socket folder's path and, in a separate call, creates and checks that folder. A
 * folder made just now and one already present pass through the same final checks, so success
 * rests on what is on disk, not on who made it.
 */
#include "platform/vm_machine_sockets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/file_io.hpp"

namespace ot::platform {

namespace fs = std::filesystem;

fs::path vm_socket_folder() {
  // A relative value such as "run/me" is passed over, since it would depend on the working
  // directory.
  if (auto run = core::env_nonempty("XDG_RUNTIME_DIR"); run && fs::path(*run).is_absolute()) {
    return fs::path(*run) / "ombrel-vm";
  }
  return core::data_dir() / "run";
}

std::expected<void, std::string> make_vm_socket_folder(const fs::path& folder) {
  const std::string shown = core::display_path(folder);
  // The root is its own parent, so the comparison stops there.
  if (auto parent = folder.parent_path(); !parent.empty() && parent != folder) {
    if (auto made = core::make_private_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // A umask may have narrowed the mode; the descriptor keeps a swapped-in link from
    // redirecting the change.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A failed open or chmod is not reported here; the checks below decide.
    if (fd >= 0) {
      (void)::fchmod(fd, 0700);
      ::close(fd);
    }
  } else if (errno != EEXIST) {
    return std::unexpected(fmt::format("{}: {}", shown, core::describe_errno(errno)));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("{}: {}", shown, core::describe_errno(errno)));
  }
  if (S_ISLNK(info.st_mode)) return std::unexpected(shown + ": is a link, not a folder");
  if (!S_ISDIR(info.st_mode)) return std::unexpected(shown + ": not a folder");
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{}: owned by another user (uid {})", shown, info.st_uid));
  }
  // The mask includes setuid, setgid and sticky bits, so 02700 is refused and shown as "mode
  // 2700".
  if ((info.st_mode & 07777) != 0700) {
    return std::unexpected(fmt::format("{}: mode {:04o}, not private (0700)", shown,
                                       static_cast<unsigned>(info.st_mode & 07777)));
  }
  return {};
}

}  // namespace ot::platform
