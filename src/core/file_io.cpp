#include "core/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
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

OpenError open_error(int err) {
  return {.err = err, .text = describe_errno(err)};
}

OpenError not_regular() {
  return {.err = 0, .text = "not a regular file"};
}

// Opens an existing folder without following a link and makes its mode exactly 0700: wider lets
// others in, and a umask may have left it narrower than the owner needs to add and remove files.
// Changed through the descriptor, so a swap after the check can't redirect the chmod. Fails with
// the errno.
std::expected<UniqueFd, int> open_private_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(errno);
  return fd;
}

}  // namespace

std::expected<RegularFile, OpenError> open_regular_file(const std::filesystem::path& path) {
  // Looking before opening spares devices the side effects of an open (a tape rewinding, a modem
  // line raised); the fstat below still decides, since the path may change in between.
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) return std::unexpected(open_error(errno));
  if (!S_ISREG(seen.st_mode)) return std::unexpected(not_regular());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(open_error(errno));
  RegularFile file{.fd = std::move(fd), .info = {}};
  if (::fstat(file.fd.get(), &file.info) != 0) return std::unexpected(open_error(errno));
  if (!S_ISREG(file.info.st_mode)) return std::unexpected(not_regular());
  return file;
}

namespace {

std::expected<std::string, OpenError> read_start_of(const RegularFile& opened, std::size_t n) {
  std::string text(n, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t read = ::read(opened.fd.get(), text.data() + got, text.size() - got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return std::unexpected(open_error(errno));
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  text.resize(got);
  return text;
}

}  // namespace

std::expected<std::string, OpenError> read_file_start(const std::filesystem::path& path,
                                                      std::size_t n) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  return read_start_of(*opened, n);
}

std::expected<std::string, OpenError> read_owned_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes, uid_t owner) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  // Judged on the open file, so a file swapped in after the check is never the one read.
  if (opened->info.st_uid != owner) {
    return std::unexpected(OpenError{0, "the file belongs to another user"});
  }
  auto text = read_start_of(*opened, max_bytes + 1);
  if (text && text->size() > max_bytes) return std::unexpected(open_error(EFBIG));
  return text;
}

std::expected<std::string, OpenError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  // One byte past the limit: the file may have grown since it was examined.
  auto text = read_file_start(path, max_bytes + 1);
  if (text && text->size() > max_bytes) return std::unexpected(open_error(EFBIG));
  return text;
}

std::expected<void, std::string> write_exclusive_file(const std::filesystem::path& path,
                                                      std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(describe_errno(errno));
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(describe_errno(errno));
  if (auto written = write_all(fd.get(), data); !written) return written;
  if (fd.release_and_close() != 0) return std::unexpected(describe_errno(errno));
  return {};
}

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

std::expected<void, std::string> write_new_private_file(const std::filesystem::path& folder,
                                                        std::string_view name,
                                                        std::string_view data) {
  const std::filesystem::path path = folder / name;
  const auto fail = [&](const std::filesystem::path& what, const std::string& why) {
    return std::unexpected(fmt::format("couldn't write {}: {}", display_path(what), why));
  };
  if (auto made = make_private_folders(folder.parent_path()); !made) return made;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(folder, describe_errno(errno));
  }
  // Everything below works through this descriptor, so a folder swapped for a link in between
  // can't send the file elsewhere.
  auto opened = open_private_folder(folder);
  if (!opened) {
    return fail(folder, describe_errno(opened.error() == ELOOP ? ENOTDIR : opened.error()));
  }
  const UniqueFd dir = std::move(*opened);

  const std::string file_name(name);
  UniqueFd fd(::openat(dir.get(), file_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(path, describe_errno(errno));
  auto written = write_all(fd.get(), data);
  // The umask can only have narrowed the mode; the owner must be able to read it back.
  if (written && ::fchmod(fd.get(), 0600) != 0) written = std::unexpected(describe_errno(errno));
  if (fd.release_and_close() != 0 && written) written = std::unexpected(describe_errno(errno));
  if (!written) {
    ::unlinkat(dir.get(), file_name.c_str(), 0);
    return fail(path, written.error());
  }
  return {};
}

void remove_files_in(const std::filesystem::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  // The listing has a descriptor of its own: closedir closes it, dir stays for unlinkat.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
  if (listing == nullptr && copy >= 0) ::close(copy);
  if (listing != nullptr) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      // Without AT_REMOVEDIR a folder is refused, and a link is removed, never followed.
      ::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(listing);
  }
  ::close(dir);
}

std::expected<void, std::string> prepare_private_folder(const std::filesystem::path& folder) {
  if (auto made = make_private_folders(folder); !made) return made;
  if (auto opened = open_private_folder(folder); !opened) {
    // With O_NOFOLLOW a link answers ELOOP or, with O_DIRECTORY, ENOTDIR; say what is there.
    struct stat self {};
    const bool link = ::lstat(folder.c_str(), &self) == 0 && S_ISLNK(self.st_mode);
    return std::unexpected(
        fmt::format("couldn't use the folder {}: {}", display_path(folder),
                    link ? "it is a symbolic link" : describe_errno(opened.error())));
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

std::expected<std::filesystem::path, std::string> make_private_temp_folder(
    std::string_view prefix) {
  const std::filesystem::path parent = temp_dir();
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("couldn't create a private folder in {}: {}",
                                       display_path(parent), describe_errno(errno)));
  }
  return std::filesystem::path(pattern);
}

}  // namespace ot::core
