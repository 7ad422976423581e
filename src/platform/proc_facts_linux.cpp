/*
 * Reads facts about processes from /proc, afresh on each call and with no state kept between
 * calls. Two readers fetch whole files: one goes on until a read returns nothing, the other stops
 * at the first read that leaves enough room. Stat lines take the second reader and then a parser
 * that needs only text; names and argument lists take the first. Folder and executable paths come
 * from links instead, where a result that fills the buffer counts as a failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/proc_facts.hpp"

namespace ot::platform {
std::optional<std::string> read_process_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    // A failure partway drops what was already read, so callers don't mistake a cut text for a
    // whole one; an empty file still gives an empty string.
    if (n < 0) return std::nullopt;
    return text;
  }
}

std::optional<std::string> read_process_lines(const std::string& path) {
  // The kernel's page, and more than its longest line in the files read this way.
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kLongestLine = 512;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[kPage];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // With these sizes a read of 3584 bytes or fewer ends the loop, and 3585 or more asks again. A
    // read of 0 bytes, the real end, stops here too.
    if (static_cast<std::size_t>(n) + kLongestLine <= sizeof buffer) break;
  }
  ::close(fd);
  return text;
}

namespace {

// The whole text must be one number that fits T: empty text, "12x" and an overflowing value all
// give none.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto text = read_process_lines(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  return parse_process_stat(*text);
}

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  // The short name sits in parentheses and may itself hold spaces and ")": the fields follow
  // the last one.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat out;
  out.comm = std::string(text.substr(open + 1, close - open - 1));
  // For "7 (a) b) S 1 ..." the name is "a) b" and rest begins at the space before S.
  const std::string_view rest = text.substr(close + 1);
  // Fields from the third (state) on; ppid is the fourth, the thread count the twentieth, the
  // start time the twenty-second.
  std::optional<int> ppid;
  // Kept optional so that a missing field differs from a real 0, such as the parent of pid 1.
  std::optional<std::uint64_t> start;
  int field = 3;
  std::size_t at = 0;
  while (at < rest.size() && field <= 22) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    std::size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view word = rest.substr(at, end - at);
    if (field == 3 && word.size() == 1) out.state = word[0];
    if (field == 4) ppid = number<int>(word);
    if (field == 20) out.threads = number<int>(word).value_or(0);
    if (field == 22) start = number<std::uint64_t>(word);
    // Stops on the space itself; the next round skips it before taking its word.
    at = end;
    ++field;
  }
  // A line that ends before field 22 is refused here, while an unreadable thread count only
  // becomes 0.
  if (!ppid || !start) return std::nullopt;
  out.ppid = *ppid;
  out.start_ticks = *start;
  return out;
}

std::optional<std::string> process_comm(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_process_file(fmt::format("/proc/{}/comm", pid));
  if (!text) return std::nullopt;
  // Takes off just the newline the kernel adds, since a name may end in one of its own.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

std::optional<std::string> process_cwd(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = fmt::format("/proc/{}/cwd", pid);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long path without an error, so a completely filled buffer may hold only part
  // of it.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  // The kernel marks a folder that no longer exists; its old path would mislead.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) return std::nullopt;
  return target;
}

std::optional<std::vector<std::string>> process_arguments(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_process_file(fmt::format("/proc/{}/cmdline", pid));
  // A kernel thread or a zombie has an empty list: nothing to report.
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::size_t start = 0;
  // "ls\0-l\0" gives "ls" and "-l": after the last NUL start equals the size, so no empty argument
  // is added. Empty arguments between two NULs are kept.
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    // A process can overwrite its argument area, so the last piece may lack its NUL.
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::expected<std::string, std::string> own_executable() {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
  if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (static_cast<std::size_t>(n) >= target.size()) {
    // A cut path sets no errno, so the matching error is named by hand.
    return std::unexpected(std::string(std::strerror(ENAMETOOLONG)));
  }
  target.resize(static_cast<std::size_t>(n));
  return target;
}

std::optional<std::string> program_beside(const std::string& program, std::string_view name) {
  const auto slash = program.rfind('/');
  // Without a slash program names no folder to look in, and a slash in name could lead out of that
  // folder.
  if (slash == std::string::npos || name.empty() || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  // The slash stays: "/usr/bin/app" with "tool" gives "/usr/bin/tool".
  std::string path = program.substr(0, slash + 1);
  path += name;
  struct stat facts {};
  // Folders usually carry execute permission too, so the access check alone would let one through.
  // stat follows links, so a link to a regular file counts.
  if (::stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

}  // namespace ot::platform
