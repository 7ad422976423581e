// libarchive reads the package from memory and writes it below a staging folder; renameat2
// swaps the folders so the running program's folder is never half-written.
#include "platform/app_install.hpp"
#include "platform/child_exec_linux.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace ot::platform {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> relaunch_mark{false};
std::mutex start_mutex;
std::optional<fs::path> start_executable;
std::vector<std::string> start_arguments;

std::string errno_text(int error) {
  return ::strerror(error);
}

// Removes the folder unless released; the staging tree of a failed install never stays.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path path) : path_(std::move(path)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// "a/b/c" as its parts, without empty and "." parts; none when a part is "..".
std::optional<std::vector<std::string>> safe_parts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// The entry's path under staging, after checking it lies inside the one top-level folder.
std::expected<fs::path, std::string> staged_path(std::string_view entry_path,
                                                 const std::string& top, const fs::path& staging) {
  if (entry_path.starts_with('/')) {
    return std::unexpected(fmt::format("the package holds an absolute path: {}", entry_path));
  }
  auto parts = safe_parts(entry_path);
  if (!parts)
    return std::unexpected(fmt::format("the package holds a path with \"..\": {}", entry_path));
  if (parts->empty() || (*parts)[0] != top) {
    return std::unexpected(
        fmt::format("the package holds something outside {}: {}", top, entry_path));
  }
  fs::path out = staging;
  for (std::size_t i = 1; i < parts->size(); ++i) out /= (*parts)[i];
  return out;
}

// A link target must stay inside the top-level folder when read from the link's own folder.
bool link_stays_inside(std::string_view entry_path, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  auto where = safe_parts(entry_path);
  if (!where || where->empty()) return false;
  std::size_t depth = where->size() - 1;  // folders below the top-level folder's parent
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    const std::string_view part = target.substr(start, slash - start);
    if (part == "..") {
      if (depth <= 1) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = slash + 1;
  }
  return true;
}

std::expected<void, std::string> copy_data(archive* in, archive* out) {
  while (true) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return std::unexpected(std::string(archive_error_string(in)));
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return std::unexpected(std::string(archive_error_string(out)));
    }
  }
}

std::expected<void, std::string> extract(std::string_view bytes, const std::string& top,
                                         const fs::path& staging) {
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                              archive_write_free);
  if (!in || !out) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Absolute output paths are ours (the staging folder), so the absolute-path refusal is done on
  // the entries' own paths above instead of by the writer.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_PERM);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(std::string(archive_error_string(in.get())));
  }
  bool saw_top = false;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(std::string(archive_error_string(in.get())));
    const char* name = archive_entry_pathname(entry);
    if (!name) return std::unexpected(std::string("the package holds an entry without a name"));
    auto target = staged_path(name, top, staging);
    if (!target) return std::unexpected(target.error());
    saw_top = true;
    const auto type = archive_entry_filetype(entry);
    // A hard link's entry carries no type of its own, only the name of what it links to.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto linked = staged_path(hardlink, top, staging);
      if (!linked) return std::unexpected(linked.error());
      archive_entry_copy_hardlink(entry, linked->c_str());
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return std::unexpected(fmt::format("the package holds a special file: {}", name));
    }
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (!link || !link_stays_inside(name, link)) {
        return std::unexpected(fmt::format("the package holds a link out of its folder: {}", name));
      }
    }
    if (*target == staging) continue;  // the top-level folder itself is the staging folder
    archive_entry_copy_pathname(entry, target->c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(std::string(archive_error_string(out.get())));
    }
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(in.get(), out.get()); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(std::string(archive_error_string(out.get())));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected(std::string(archive_error_string(out.get())));
  }
  if (!saw_top) return std::unexpected(fmt::format("the package holds no {} folder", top));
  return {};
}

std::expected<void, std::string> flush_tree(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  const int r = ::syncfs(fd);
  const int error = errno;
  ::close(fd);
  if (r != 0) return std::unexpected(errno_text(error));
  return {};
}

}  // namespace

void remember_start(int argc, char** argv) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  std::lock_guard lock(start_mutex);
  if (!ec && exe.is_absolute()) start_executable = exe;
  start_arguments.assign(argv, argv + argc);
}

std::optional<fs::path> started_executable() {
  std::lock_guard lock(start_mutex);
  return start_executable;
}

bool executable_on_read_only_mount(const fs::path& executable) {
  struct statvfs info {};
  if (::statvfs(executable.c_str(), &info) != 0) return false;
  return (info.f_flag & ST_RDONLY) != 0;
}

bool folder_writable(const fs::path& folder) {
  // The effective ids decide, as they will for the install's own writes.
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::expected<void, std::string> install_app_archive(std::string_view archive,
                                                     const fs::path& app_dir,
                                                     const fs::path& program) {
  const std::string top = app_dir.filename().string();
  const fs::path parent = app_dir.parent_path();
  if (top.empty() || parent.empty()) {
    return std::unexpected(fmt::format("can't replace the folder {}", app_dir.string()));
  }
  std::string pattern = (parent / ("." + top + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(
        fmt::format("couldn't make a folder beside {}: {}", app_dir.string(), errno_text(errno)));
  }
  const fs::path staging = pattern;
  FolderGuard staged(staging);
  // mkdtemp makes the folder 0700; the installed folder keeps the usual mode of the old one.
  struct stat old_info {};
  if (::stat(app_dir.c_str(), &old_info) == 0) ::chmod(staging.c_str(), old_info.st_mode & 07777);

  if (auto extracted = extract(archive, top, staging); !extracted) return extracted;
  struct stat info {};
  const fs::path staged_program = staging / program;
  if (::stat(staged_program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_mode & S_IXUSR) == 0) {
    return std::unexpected(
        fmt::format("the package has no program {}", (fs::path(top) / program).string()));
  }
  if (auto flushed = flush_tree(staging); !flushed) {
    return std::unexpected("couldn't write the update to disk: " + flushed.error());
  }

  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, app_dir.c_str(), RENAME_EXCHANGE) == 0) {
    // staging now names the old tree, which the guard removes.
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return std::unexpected(
        fmt::format("couldn't replace {}: {}", app_dir.string(), errno_text(errno)));
  }
  std::string old_pattern = (parent / ("." + top + ".old-XXXXXX")).string();
  if (::mkdtemp(old_pattern.data()) == nullptr ||
      ::rename(app_dir.c_str(), old_pattern.c_str()) != 0) {
    const int error = errno;
    ::rmdir(old_pattern.c_str());
    return std::unexpected(
        fmt::format("couldn't replace {}: {}", app_dir.string(), errno_text(error)));
  }
  FolderGuard old_tree{fs::path(old_pattern)};
  if (::rename(staging.c_str(), app_dir.c_str()) != 0) {
    const int error = errno;
    // Put the old folder back; the guard must not remove what is the application again.
    if (::rename(old_pattern.c_str(), app_dir.c_str()) == 0) old_tree.release();
    return std::unexpected(
        fmt::format("couldn't replace {}: {}", app_dir.string(), errno_text(error)));
  }
  staged.release();
  return {};
}

void request_relaunch() {
  relaunch_mark = true;
}

bool relaunch_requested() {
  return relaunch_mark;
}

std::string relaunch_started_executable() {
  std::optional<fs::path> exe;
  std::vector<std::string> arguments;
  {
    std::lock_guard lock(start_mutex);
    exe = start_executable;
    arguments = start_arguments;
  }
  if (!exe) return "the program's path wasn't known at start";
  if (arguments.empty()) arguments.push_back(exe->string());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  child_exec::restore_descriptor_limit();
  ::execv(exe->c_str(), argv.data());
  return errno_text(errno);
}

}  // namespace ot::platform
