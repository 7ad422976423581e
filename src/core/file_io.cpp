#include "core/file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/data_dir.hpp"

namespace ot::core {

std::string describe_errno(int err) {
  return std::generic_category().message(err);
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release_and_close() {
  const int result = ::close(fd_);
  fd_ = -1;
  return result;
}

namespace {

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder) {
  if (folder.empty() || is_folder(folder)) return {};
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = make_private_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; only a folder will do.
    if (err != EEXIST || !is_folder(folder)) {
      return std::unexpected(fmt::format("couldn't create the folder {}: {}", display_path(folder),
                                         describe_errno(err == EEXIST ? ENOTDIR : err)));
    }
  }
  return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(describe_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace ot::core
