#include "api/api_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/file_io.hpp"

namespace ot::api {
namespace {

constexpr mode_t kPrivateFile = 0600;
int open_fresh_private(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile);
}

}  // namespace

std::expected<void, std::string> write_token_file(const std::filesystem::path& folder,
                                                  std::string_view token) {
  const std::filesystem::path tmp = folder / kTokenTempName;
  const std::filesystem::path target = folder / kTokenFileName;
  const auto fail = [](const std::filesystem::path& path, int err) {
    return std::unexpected(
        fmt::format("couldn't write {}: {}", core::display_path(path), core::describe_errno(err)));
  };

  // A leftover from an interrupted start is removed, never reused: reusing it would keep its
  // mode, and a link planted there would send the token somewhere else.
  int raw = open_fresh_private(tmp);
  if (raw < 0 && errno == EEXIST) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(tmp, errno);
    raw = open_fresh_private(tmp);
  }
  if (raw < 0) return fail(tmp, errno);
  core::UniqueFd fd(raw);

  auto written = core::write_all(fd.get(), token);
  // The umask can only have narrowed the mode; make it exactly 0600 so the owner can read it.
  struct stat info {};
  if (written && ::fstat(fd.get(), &info) != 0)
    written = std::unexpected(core::describe_errno(errno));
  if (written && (info.st_mode & 07777) != kPrivateFile && ::fchmod(fd.get(), kPrivateFile) != 0) {
    written = std::unexpected(core::describe_errno(errno));
  }
  if (fd.release_and_close() != 0 && written)
    written = std::unexpected(core::describe_errno(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(
        fmt::format("couldn't write {}: {}", core::display_path(tmp), written.error()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(target, err);
  }
  return {};
}

void remove_leftover(const std::filesystem::path& path) {
  // unlink, not remove: an empty folder in the way is not ours to delete.
  ::unlink(path.c_str());
}

}  // namespace ot::api
