/*
 * Answers questions about processes, the console user, files and accounts by asking the system
 * afresh on each call; only the boot time is kept. A process's facts are joined from its stat line
 * and its /proc status file, with start ticks turned into wall-clock milliseconds by the same
 * function callers can use themselves. Failed lookups give an empty optional without saying why.
 * The in-memory table serves the same interface from a map, holding its mutex for each access.
 */
#include "platform/process_table.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/proc_facts.hpp"

namespace ot::platform {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// Boot time is read once: recomputing it from uptime drifts, and a process must keep one start.
std::int64_t boot_time_seconds() {
  static const std::int64_t boot = [] {
    std::ifstream stat("/proc/stat");
    std::string key;
    std::int64_t value = 0;
    while (stat >> key) {
      if (key == "btime" && stat >> value) return value;
      // Skips the rest of a line whose first word isn't btime, so the next read starts on a key;
      // with no btime line the result is 0.
      stat.ignore(1 << 20, '\n');
    }
    return std::int64_t{0};
  }();
  return boot;
}

}  // namespace

std::int64_t process_start_ms(std::uint64_t start_ticks) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplying before dividing keeps the part below a second: at 100 ticks per second, 250 ticks
  // give 2500 ms, not 2000.
  return boot_time_seconds() * 1000 +
         static_cast<std::int64_t>(start_ticks * 1000 / (ticks > 0 ? ticks : 100));
}

namespace {

class LinuxProcessTable : public ProcessTable {
 public:
  std::optional<std::string> executable_path(std::uint32_t pid) const override {
    std::string target(4096, '\0');
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0) return std::nullopt;
    // readlink adds no terminator; its return value is the only sign of where the path ends.
    target.resize(static_cast<std::size_t>(n));
    if (target.ends_with(kDeletedMark)) target.resize(target.size() - kDeletedMark.size());
    return target;
  }

  std::optional<ProcessFacts> facts(std::uint32_t pid) const override {
    const auto stat = process_stat(static_cast<pid_t>(pid));
    auto status = read_process_file("/proc/" + std::to_string(pid) + "/status");
    // The process can end between the two reads, so half an answer counts as none.
    if (!stat || !status) return std::nullopt;
    ProcessFacts out;
    out.comm = stat->comm;
    out.zombie = stat->state == 'Z';
    out.ppid = static_cast<std::uint32_t>(stat->ppid);
    out.start_ms = process_start_ms(stat->start_ticks);
    std::istringstream lines(*status);
    std::string line;
    bool have_uids = false;
    while (std::getline(lines, line)) {
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream uids(line.substr(4));
        // The line lists the real uid first, then the effective one; the saved and filesystem uids
        // after them are left unread.
        uids >> out.ruid >> out.euid;
        have_uids = true;
        break;
      }
    }
    if (!have_uids) return std::nullopt;
    return out;
  }
};

}  // namespace

const ProcessTable& system_process_table() {
  static const LinuxProcessTable table;
  return table;
}

void FakeProcessTable::set(std::uint32_t pid, Entry entry) {
  std::lock_guard lock(mutex_);
  entries_[pid] = std::move(entry);
}

void FakeProcessTable::remove(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  entries_.erase(pid);
}

std::optional<std::string> FakeProcessTable::executable_path(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.exe;
}

std::optional<ProcessFacts> FakeProcessTable::facts(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.facts;
}

std::optional<std::uint32_t> console_uid(const ConsoleSources& sources) {
  struct stat st {};
  if (::stat(sources.console.c_str(), &st) == 0 && st.st_uid != 0) return st.st_uid;
  // On a Linux desktop /dev/console stays root's; logind publishes who is active on the seat.
  auto seat = read_process_file(sources.seat.string());
  if (!seat) return std::nullopt;
  std::istringstream lines(*seat);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("ACTIVE_UID=", 0) != 0) continue;
    const std::string digits = line.substr(11);
    // At most ten digits keeps stoull from throwing; 9999999999 still passes here and is turned
    // down by the range check below.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 10) {
      return std::nullopt;
    }
    const auto uid = std::stoull(digits);
    if (uid == 0 || uid > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(uid);
  }
  return std::nullopt;
}

bool process_exists(std::uint32_t pid) {
  // kill takes 0 as the caller's own process group, and larger values would turn negative and also
  // name groups.
  if (pid == 0 || pid > 0x7FFFFFFF) return false;
  // Signal 0 delivers nothing; a refusal such as EPERM still proves the process is there, and a
  // zombie counts too.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Inode numbers are unique only within one device, so both are needed.
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
}

}  // namespace ot::platform

#include <pwd.h>

#include <vector>

namespace ot::platform {

std::optional<UserEntry> lookup_user(std::uint32_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid can return 0 with found left null, hence both checks.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // The entry's strings point into buffer, so they are copied before it goes away.
  return UserEntry{found->pw_name ? std::string(found->pw_name) : std::string(),
                   found->pw_dir ? std::string(found->pw_dir) : std::string()};
}

}  // namespace ot::platform
