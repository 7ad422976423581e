// Facts about any process on the machine as the audit helper needs them: executable path,
// parent, real and effective uid, short name, start time, zombie flag; plus the console user.
// Any thread. The interface lets the hub and the readers run against a table in unit tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ot::platform {

struct ProcessFacts {
  std::uint32_t ppid = 0;
  std::uint32_t ruid = 0;
  std::uint32_t euid = 0;
  std::string comm;
  // Milliseconds since 1970; the same value on every read for one process.
  std::int64_t start_ms = 0;
  bool zombie = false;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The executable's path, without the kernel's " (deleted)" mark; none when unknown.
  virtual std::optional<std::string> executable_path(std::uint32_t pid) const = 0;
  virtual std::optional<ProcessFacts> facts(std::uint32_t pid) const = 0;
};

// A process's start in milliseconds since 1970 from its stat line's start ticks; the same
// value that ProcessTable::facts gives for it.
std::int64_t process_start_ms(std::uint64_t start_ticks);

// The running system's process table, read from /proc.
const ProcessTable& system_process_table();

// A table filled by the test; entries may change while other threads read it.
class FakeProcessTable : public ProcessTable {
 public:
  struct Entry {
    std::optional<std::string> exe;
    ProcessFacts facts;
  };
  void set(std::uint32_t pid, Entry entry);
  void remove(std::uint32_t pid);
  std::optional<std::string> executable_path(std::uint32_t pid) const override;
  std::optional<ProcessFacts> facts(std::uint32_t pid) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Entry> entries_;
};

// Where the console user is looked up; tests point these elsewhere.
struct ConsoleSources {
  std::filesystem::path console = "/dev/console";
  std::filesystem::path seat = "/run/systemd/seats/seat0";
};

// The owner of the console when that isn't root; else the user systemd-logind names active on
// seat0; none when nobody is logged in there.
std::optional<std::uint32_t> console_uid(const ConsoleSources& sources = {});

// False only when the system says there is no such process.
bool process_exists(std::uint32_t pid);

// Device and inode of the file at path, following links; none when it can't be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(
    const std::filesystem::path& path);

}  // namespace ot::platform

namespace ot::platform {

struct UserEntry {
  std::string name;
  std::string home;
};
// The account's login name and home folder as the system stores them; none when unknown.
std::optional<UserEntry> lookup_user(std::uint32_t uid);

}  // namespace ot::platform
