#include "core/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/file_io.hpp"
#include "core/report.hpp"
#include "core/utf8.hpp"

namespace ot::core {
namespace {

constexpr std::string_view kAppFolder = "com.vantrel.ombrelterminal";

std::expected<void, std::string> copy_contents(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(describe_errno(errno));
    }
    if (got == 0) return {};
    if (auto wrote = write_all(to, std::string_view(buffer, static_cast<std::size_t>(got))); !wrote)
      return wrote;
  }
}

// A full copy of a regular file that keeps its permission bits and times. Whatever sits at the
// copy's path is replaced; a half-written copy is removed.
std::expected<void, std::string> copy_regular_file(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  // A FIFO or a device in the file's place is refused before a byte is read: copying one could
  // wait forever for a writer or fill the disk from /dev/zero.
  auto source = open_regular_file(from);
  if (!source) return std::unexpected(std::move(source.error().text));
  const struct stat& info = source->info;

  // Removing first (rather than truncating) replaces a read-only file or a symbolic link at the
  // copy's path instead of writing through it.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
    return std::unexpected(describe_errno(errno));
  }
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (target.get() < 0) return std::unexpected(describe_errno(errno));

  auto done = copy_contents(source->fd.get(), target.get());
  if (done && ::fchmod(target.get(), info.st_mode & 07777) != 0) {
    done = std::unexpected(describe_errno(errno));
  }
  if (done) {
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(target.get(), times) != 0) done = std::unexpected(describe_errno(errno));
  }
  if (target.release_and_close() != 0 && done) done = std::unexpected(describe_errno(errno));
  if (!done) ::unlink(to.c_str());
  return done;
}

void report_kept_copy(const std::filesystem::path& path, std::string_view why,
                      const std::filesystem::path& copy) {
  report_line(fmt::format("Ombrel Terminal: {} couldn't be read ({}); kept a copy at {}",
                          display_path(path), why, display_path(copy)));
}

// A copy kept earlier ("<name>.<ms>.bak" beside the file) that holds exactly the file's bytes.
std::optional<std::filesystem::path> earlier_copy(const std::filesystem::path& path,
                                                  std::size_t max_compared) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Read at the size found, not the bound: the reader fills a buffer of the size it is given.
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(path, size_error);
  if (size_error || size > max_compared) return std::nullopt;
  auto bytes = read_regular_file(path, size);
  if (!bytes) return std::nullopt;
  const std::string prefix = display_path(name) + ".";
  std::error_code error;
  std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(),
                                         error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string file = display_path(it->path().filename());
    if (!file.starts_with(prefix) || !file.ends_with(".bak")) continue;
    const std::string_view stamp =
        std::string_view(file).substr(prefix.size(), file.size() - prefix.size() - 4);
    if (stamp.empty() || stamp.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    // A link named like a copy is not one of ours.
    std::error_code kind_error;
    if (it->is_symlink(kind_error) || !it->is_regular_file(kind_error)) continue;
    if (it->file_size(kind_error) != bytes->size() || kind_error) continue;
    auto kept = read_regular_file(it->path(), size);
    if (kept && *kept == *bytes) return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path temp_dir() {
  if (auto tmp = env_nonempty("TMPDIR")) return *tmp;
  return "/tmp";
}

std::filesystem::path data_dir() {
  if (auto dir = env_nonempty("OT_DATA_DIR")) return *dir;
  if (env_present("OT_SMOKE")) {
    return temp_dir() / fmt::format("ot-smoke-{}", ::getpid());
  }
  // The XDG rules call a relative XDG_DATA_HOME invalid; honouring one would scatter the state
  // into whatever folder the program happened to start in.
  std::filesystem::path base;
  if (auto xdg = env_utf8_nonempty("XDG_DATA_HOME"); xdg && xdg->front() == '/') {
    base = *xdg;
  } else {
    // An empty HOME would make the folder relative to the current one, so it counts as missing.
    auto home = env_utf8_nonempty("HOME");
    base = std::filesystem::path(home ? *home : "/") / ".local" / "share";
  }
  return base / kAppFolder;
}

std::filesystem::path api_dir() {
  if (auto dir = env_nonempty("OT_API_DIR")) return *dir;
  return data_dir();
}

bool is_isolated_run() {
  return env_nonempty("OT_DATA_DIR").has_value() || env_nonempty("OT_API_DIR").has_value();
}

std::string display_path(const std::filesystem::path& path) {
  return to_utf8_lossy(path.native());
}

std::optional<std::filesystem::path> keep_bad_copy(const std::filesystem::path& path,
                                                   std::string_view why) {
  const std::uint64_t ms = now_ms();
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;

  const std::filesystem::path copy =
      path.parent_path() / fmt::format("{}.{}.bak", to_utf8_lossy(name.native()), ms);
  if (auto copied = copy_regular_file(path, copy); !copied) {
    report_line(
        fmt::format("Ombrel Terminal: {} couldn't be read ({}), and keeping a copy failed too ({})",
                    display_path(path), why, copied.error()));
    return std::nullopt;
  }
  report_kept_copy(path, why, copy);
  return copy;
}

std::optional<std::filesystem::path> keep_bad_copy_once(const std::filesystem::path& path,
                                                        std::string_view why,
                                                        std::size_t max_compared) {
  if (auto kept = earlier_copy(path, max_compared)) {
    report_kept_copy(path, why, *kept);
    return kept;
  }
  return keep_bad_copy(path, why);
}

}  // namespace ot::core
