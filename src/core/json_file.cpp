#include "core/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/file_io.hpp"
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
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view text, std::optional<unsigned> mode) {
  std::lock_guard guard(lock_for(path));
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

template <class Json>
std::string pretty(const Json& value) {
  // Replacing bad UTF-8 instead of throwing: a stray byte in a window title must not cost the
  // whole file.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Counts nesting while parsing; thrown from the parser's callback and caught right here.
struct TooDeep {};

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

std::expected<std::optional<std::string>, std::string> read_text_file(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(describe_errno(errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(describe_errno(err));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!is_utf8(text)) return std::unexpected(std::string("the file is not valid UTF-8 text"));
  return std::optional<std::string>(std::move(text));
}

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  const auto limit_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (depth >= kMaxDepth && (event == nlohmann::json::parse_event_t::object_start ||
                               event == nlohmann::json::parse_event_t::array_start)) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, limit_depth);
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxDepth));
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads as a sentence.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::unexpected(std::string(what));
  }
}

}  // namespace ot::core
