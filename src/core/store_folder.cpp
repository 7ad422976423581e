/*
 * Works on a private folder and the files in it mostly through descriptors, so a path is looked up
 * as few times as possible. Writing has an order: open_store_folder yields the checked folder
 * descriptor, and store_file_at then uses it for both the temporary and the final name. Reading,
 * listing and removal take paths and open what they need for one call. Nothing is kept between
 * calls.
 */
#include "core/store_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ot::core {

namespace {

StoreFolderError failed(int err) {
  return {.not_plain = false, .text = describe_errno(err)};
}

StoreFolderError not_plain() {
  return {.not_plain = true, .text = {}};
}

}  // namespace

std::expected<UniqueFd, StoreFolderError> open_store_folder(const std::filesystem::path& folder) {
  struct stat seen {};
  // Any lstat failure leads to the creation attempt, not just a missing folder; a lasting cause
  // surfaces as an error of the calls below.
  if (::lstat(folder.c_str(), &seen) != 0) {
    if (auto made = make_private_folders(folder.parent_path()); !made) {
      return std::unexpected(StoreFolderError{.not_plain = false, .text = made.error()});
    }
    // EEXIST is accepted because another process may have made the folder since the look; the open
    // below decides whether it really is one.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(failed(errno));
  } else if (!S_ISDIR(seen.st_mode)) {
    return std::unexpected(not_plain());
  }
  // The checks from here on go through the descriptor, so a folder swapped for a link after the
  // look above is refused rather than followed.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    // With these flags a link at the end of the path gives ELOOP or ENOTDIR, and a plain file
    // ENOTDIR.
    if (err == ELOOP || err == ENOTDIR) return std::unexpected(not_plain());
    return std::unexpected(failed(err));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(failed(errno));
  // The mask includes the setuid, setgid and sticky bits, so 02700 is reset just as 0755 is.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(failed(errno));
  }
  return fd;
}

std::expected<void, std::string> store_file_at(const UniqueFd& folder, const std::string& tmp_name,
                                               const std::string& name, std::string_view data) {
  // O_EXCL makes an existing tmp_name an error, and the early return leaves that file alone
  // because this call didn't create it.
  UniqueFd fd(::openat(folder.get(), tmp_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(describe_errno(errno));
  // written holds the first error; the later steps that could replace it run or count only while
  // it is still a success.
  auto written = write_all(fd.get(), data);
  // The umask can only have narrowed the mode; the owner must be able to read it back.
  if (written && ::fchmod(fd.get(), 0600) != 0) written = std::unexpected(describe_errno(errno));
  // Flushing must come before the rename, or a crash could leave the final name on incomplete
  // data.
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(describe_errno(errno));
  if (fd.release_and_close() != 0 && written) written = std::unexpected(describe_errno(errno));
  if (written && ::renameat(folder.get(), tmp_name.c_str(), folder.get(), name.c_str()) != 0) {
    written = std::unexpected(describe_errno(errno));
  }
  if (!written) ::unlinkat(folder.get(), tmp_name.c_str(), 0);
  return written;
}

std::optional<std::string> read_plain_file(const std::filesystem::path& path,
                                           std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; fstat then rejects whatever
  // isn't a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The negative test comes first, since the cast would turn such a size into a huge one.
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    return std::nullopt;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // A file growing while it is read is held to the same bound.
    if (text.size() > max_bytes) return std::nullopt;
  }
  return text;
}

std::optional<std::vector<std::string>> list_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(fd);
  // A failed fdopendir leaves fd with this function; after a successful one, closedir closes it
  // too.
  if (listing == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

void remove_entry(const std::filesystem::path& folder, const std::string& name) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Without AT_REMOVEDIR a folder is refused, and a link is removed, never followed.
  ::unlinkat(fd, name.c_str(), 0);
  ::close(fd);
}

long process_id() {
  return static_cast<long>(::getpid());
}

std::optional<std::int64_t> modified_ms(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Nanoseconds are cut to whole milliseconds: 12 s and 345,678,901 ns give 12,345.
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace ot::core
