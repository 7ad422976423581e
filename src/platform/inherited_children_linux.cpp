#include "platform/inherited_children.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace ot::platform {

namespace {

// A launcher that exec'd with thousands of children is not worth thousands of threads.
constexpr std::size_t kMaxReaped = 64;

std::optional<pid_t> number(std::string_view text) {
  pid_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The parent field of /proc/<pid>/stat: the name in parentheses may hold blanks and ')', so the
// fields are counted from the last ')'.
std::optional<pid_t> parent_of(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return std::nullopt;
  const std::string_view rest = std::string_view(line).substr(close + 2);  // "S ppid ..."
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view after = rest.substr(space + 1);
  return number(after.substr(0, after.find(' ')));
}

}  // namespace

std::vector<pid_t> current_children() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code error;
  std::filesystem::directory_iterator it("/proc", error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const auto pid = number(it->path().filename().native());
    if (!pid || *pid == self) continue;
    if (parent_of(it->path() / "stat") == self) children.push_back(*pid);
  }
  return children;
}

void reap_children(const std::vector<pid_t>& pids) {
  std::size_t started = 0;
  for (const pid_t pid : pids) {
    if (started++ == kMaxReaped) break;
    // A wait for one pid never takes another child's status; each has its own thread, so one
    // that lingers doesn't keep the others as zombies.
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

void reap_inherited_children() {
  const auto children = current_children();
  if (!children.empty()) reap_children(children);
}

}  // namespace ot::platform
