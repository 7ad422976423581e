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
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace ot::platform {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> relaunch_mark{false};
std::mutex start_mutex;
std::optional<fs::path> start_executable;
std::vector<std::string> start_arguments;
// The old tree of this process's install, beside the application's folder, until the relaunch
// settles it.
struct KeptCopy {
  fs::path app_dir;
  fs::path old_tree;
};
std::optional<KeptCopy> kept_copy;
// The write end of the pipe whose reader watches this image's start, when a relaunch made it.
std::atomic<int> watch_fd{-1};

constexpr const char* kWatchVariable = "OT_RELAUNCH_WATCH";
constexpr std::string_view kStartedWord = "started\n";

// The watch: standard input is the pipe the new image writes its word to. Without the word it
// swaps the kept copy back (the new tree aside first, so the folder is whole again at once) and
// becomes the old version. Its arguments: the folder, the kept copy, then the program and its
// arguments.
constexpr const char* kWatchScript = R"sh(app=$1 kept=$2
shift 2
IFS= read -r word
if [ "$word" = started ]; then
  rm -rf -- "$kept"
  exit 0
fi
failed="$kept.failed"
mv -- "$app" "$failed" && mv -- "$kept" "$app" || exit 1
rm -rf -- "$failed"
echo "${1##*/}: the new version didn't start, so the one before it runs again" >&2
exec "$@"
)sh";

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
                                                     const fs::path& program,
                                                     const StagedCheck& check) {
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

  if (check) {
    if (auto passed = check(staging); !passed) return passed;
  }

  // An earlier install of this process that never relaunched is superseded.
  drop_kept_copy();
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, app_dir.c_str(), RENAME_EXCHANGE) == 0) {
    // staging now names the old tree.
    staged.release();
    std::lock_guard lock(start_mutex);
    kept_copy = KeptCopy{app_dir, staging};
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
  if (::rename(staging.c_str(), app_dir.c_str()) != 0) {
    const int error = errno;
    // Put the old folder back; what can't go back stays rather than being removed.
    ::rename(old_pattern.c_str(), app_dir.c_str());
    return std::unexpected(
        fmt::format("couldn't replace {}: {}", app_dir.string(), errno_text(error)));
  }
  staged.release();
  std::lock_guard lock(start_mutex);
  kept_copy = KeptCopy{app_dir, fs::path(old_pattern)};
  return {};
}

void drop_kept_copy() {
  std::optional<KeptCopy> kept;
  {
    std::lock_guard lock(start_mutex);
    kept = std::exchange(kept_copy, std::nullopt);
  }
  if (!kept) return;
  std::error_code ec;
  fs::remove_all(kept->old_tree, ec);
}

void request_relaunch() {
  relaunch_mark = true;
}

bool relaunch_requested() {
  return relaunch_mark;
}

namespace {

// Starts the watch over the relaunch of the kept copy's folder; its pipe's write end, open
// across the exec, or -1 when the watch couldn't start.
int start_watch(const KeptCopy& kept, const fs::path& exe,
                const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> args = {
      "-c",        kWatchScript, "ot-relaunch-watch", kept.app_dir.string(), kept.old_tree.string(),
      exe.string()};
  args.insert(args.end(), arguments.begin() + 1, arguments.end());
  const std::string shell = "/bin/sh";
  auto argv = child_exec::argv_of(shell, args);
  child_exec::SpawnPlan plan;
  plan.dup2(fds[0], 0);
  plan.close_the_rest();
  plan.default_every_signal();
  const auto watch = plan.spawn(shell.c_str(), argv.data(), environ);
  ::close(fds[0]);
  // Only the new image holds the write end: its end, word or not, is what the watch waits for.
  if (!watch || ::fcntl(fds[1], F_SETFD, 0) != 0) {
    ::close(fds[1]);
    return -1;
  }
  return fds[1];
}

}  // namespace

std::string relaunch_started_executable() {
  std::optional<fs::path> exe;
  std::vector<std::string> arguments;
  std::optional<KeptCopy> kept;
  {
    std::lock_guard lock(start_mutex);
    exe = start_executable;
    arguments = start_arguments;
    kept = kept_copy;
  }
  if (!exe) return "the program's path wasn't known at start";
  if (arguments.empty()) arguments.push_back(exe->string());
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(std::string(kWatchVariable) + "=")) {
      environment.emplace_back(*entry);
    }
  }
  if (kept) {
    const int fd = start_watch(*kept, *exe, arguments);
    if (fd >= 0) {
      environment.push_back(fmt::format("{}={}", kWatchVariable, fd));
    } else {
      // Nothing could bring the old version back: it goes, as the new one has been checked.
      drop_kept_copy();
    }
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  child_exec::restore_descriptor_limit();
  ::execve(exe->c_str(), argv.data(), envp.data());
  return errno_text(errno);
}

void take_relaunch_watch() {
  const char* value = ::getenv(kWatchVariable);
  if (!value) return;
  const std::string text = value;
  ::unsetenv(kWatchVariable);
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd < 3) return;
  // Only a pipe: a number from elsewhere in the environment must not make this write anywhere.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  watch_fd.store(fd);
}

void confirm_started() {
  const int fd = watch_fd.exchange(-1);
  if (fd < 0) return;
  (void)!::write(fd, kStartedWord.data(), kStartedWord.size());
  ::close(fd);
}

}  // namespace ot::platform
