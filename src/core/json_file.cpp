#include "core/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/file_io.hpp"
#include "core/json_bounded.hpp"
#include "core/utf8.hpp"

namespace ot::core {
namespace {

constexpr int kMaxDepth = 128;

// One lock per target path for the life of the process. Two writers of one file share the same
// temporary name, so without it one could rename the other's half-written file into place.
std::mutex& lock_for(const std::filesystem::path& path) {
  static std::mutex table_lock;
  // Leaked on purpose: writers on detached threads may still be running during exit.
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard guard(table_lock);
  auto& slot = (*table)[key.lexically_normal().native()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// mkdir -p with 0700 for every folder it makes: state folders hold tokens and shell history.
// The caller holds the path's lock.
std::expected<void, std::string> replace_file_in_turn(const std::filesystem::path& path,
                                                      std::string_view text,
                                                      std::optional<unsigned> mode) {
  if (auto folders = make_private_folders(path.parent_path()); !folders) return folders;

  const std::filesystem::path tmp = json_tmp_path(path);
  const auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("couldn't write {}: {}", display_path(tmp), what));
  };
  // A leftover temporary file (an earlier crash) is removed rather than reused, so the new one
  // always starts with its final mode and a planted link can't redirect the write.
  const mode_t create_mode = mode ? static_cast<mode_t>(*mode) : 0666;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(describe_errno(errno));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
  }
  if (fd < 0) return fail(describe_errno(errno));

  auto written = write_all(fd, text);
  // The umask may have narrowed the mode at creation; a caller that names a mode gets exactly it.
  if (written && mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) {
    written = std::unexpected(describe_errno(errno));
  }
  if (written && ::fsync(fd) != 0) written = std::unexpected(describe_errno(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(describe_errno(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(written.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(
        fmt::format("couldn't replace {}: {}", display_path(path), describe_errno(err)));
  }
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view text, std::optional<unsigned> mode) {
  std::lock_guard guard(lock_for(path));
  return replace_file_in_turn(path, text, mode);
}

template <class Json>
std::string pretty(const Json& value) {
  // Replacing bad UTF-8 instead of throwing: a stray byte in a window title must not cost the
  // whole file.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A bound as people read it: "256 KiB" rather than 262144.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) {
    return fmt::format("{} MiB", bytes / (kKiB * kKiB));
  }
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

std::filesystem::path json_tmp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

std::expected<void, std::string> write_json_file(const std::filesystem::path& path,
                                                 const nlohmann::json& value,
                                                 std::optional<unsigned> mode) {
  return replace_file(path, pretty(value), mode);
}

std::expected<void, std::string> write_json_file(const std::filesystem::path& path,
                                                 const nlohmann::ordered_json& value,
                                                 std::optional<unsigned> mode) {
  return replace_file(path, pretty(value), mode);
}

std::expected<void, std::string> write_text_file(const std::filesystem::path& path,
                                                 std::string_view text,
                                                 std::optional<unsigned> mode) {
  return replace_file(path, text, mode);
}

std::expected<void, std::string> write_text_file_in_turn(
    const std::filesystem::path& path, const std::function<std::optional<std::string>()>& render,
    std::optional<unsigned> mode) {
  std::lock_guard guard(lock_for(path));
  std::optional<std::string> text = render();
  if (!text) return {};
  return replace_file_in_turn(path, *text, mode);
}

std::expected<std::optional<std::string>, ReadError> read_text_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
  const auto failed = [](ReadError::Kind kind, std::string text) {
    return std::unexpected(ReadError{.kind = kind, .text = std::move(text)});
  };
  auto file = open_regular_file(path);
  if (!file) {
    if (file.error().err == ENOENT) return std::optional<std::string>();
    return failed(ReadError::Kind::Unreadable, std::move(file.error().text));
  }
  const auto too_large = [&] {
    return failed(ReadError::Kind::TooLarge, fmt::format("larger than {}", size_text(max_bytes)));
  };
  if (file->info.st_size > 0 && static_cast<std::uintmax_t>(file->info.st_size) > max_bytes) {
    return too_large();
  }
  // The size said is only a hint (the file may be growing): the read itself stops past the bound.
  std::string text;
  text.reserve(static_cast<std::size_t>(std::max<off_t>(file->info.st_size, 0)));
  char buffer[65536];
  for (;;) {
    // One byte past the bound is enough to tell that the file is too large.
    const std::size_t room = max_bytes - text.size() + 1;
    const ssize_t got = ::read(file->fd.get(), buffer, std::min(sizeof buffer, room));
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(ReadError::Kind::Unreadable, describe_errno(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > max_bytes) return too_large();
  }
  if (!is_utf8(text)) {
    return failed(ReadError::Kind::NotText, "the file is not valid UTF-8 text");
  }
  return std::optional<std::string>(std::move(text));
}

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  return parse_bounded_json(text, kMaxDepth);
}

}  // namespace ot::core
