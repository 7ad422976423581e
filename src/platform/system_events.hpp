// Live process and file activity from the kernel, for the Linux stand-in of the event tool:
// process starts, program changes and ends (the process connector), and file opens, closes,
// creations, deletions and renames on every filesystem that can report them (fanotify).
// Each source belongs to the one thread that reads it; both need root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ot::platform {

struct ProcessActivity {
  // kLost: the kernel's queue for this source overflowed and dropped events before this point.
  enum class Kind { kFork, kExec, kExit, kLost };
  Kind kind = Kind::kFork;
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;      // fork: the parent process
  std::int64_t wait_status = 0;  // exit: as waitpid would report it
};

class ProcessActivitySource {
 public:
  // receive_buffer: bytes the kernel may queue for this reader (0: a large default).
  static std::expected<ProcessActivitySource, std::string> open(int receive_buffer = 0);
  ProcessActivitySource(ProcessActivitySource&& other) noexcept;
  ProcessActivitySource(const ProcessActivitySource&) = delete;
  ~ProcessActivitySource();
  // Waits for the next batch; threads starting and ending are left out. Events the kernel
  // dropped because the reader fell behind show as one kLost entry where they went missing.
  std::expected<std::vector<ProcessActivity>, std::string> next();

 private:
  explicit ProcessActivitySource(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct FileActivity {
  // kOpen is reported only so the reader can note who the process is while it still runs.
  // kLost: the kernel's queue overflowed and dropped events before this point.
  enum class Kind { kOpen, kReadClose, kWriteClose, kCreate, kDelete, kRename, kLost };
  Kind kind = Kind::kReadClose;
  std::uint32_t pid = 0;
  std::string path;
  std::optional<std::string> path2;  // rename: the new path
};

class FileActivitySource {
 public:
  // Watches every mounted filesystem that reports file handles; each one that can't be watched
  // is passed to skipped with the reason.
  static std::expected<FileActivitySource, std::string> open(
      const std::function<void(const std::string& mount, const std::string& why)>& skipped);
  FileActivitySource(FileActivitySource&& other) noexcept;
  FileActivitySource(const FileActivitySource&) = delete;
  ~FileActivitySource();
  std::expected<std::vector<FileActivity>, std::string> next();

 private:
  FileActivitySource(int fd, std::vector<std::pair<int, std::string>> mounts)
      : fd_(fd), mounts_(std::move(mounts)) {}
  int fd_ = -1;
  // Open descriptors of the watched mount points, to turn file handles back into paths.
  std::vector<std::pair<int, std::string>> mounts_;
};

// The parent process's id as this process sees it now (1 or a reaper once the parent died).
std::uint32_t parent_pid();
// Asks the kernel to end this process when its parent dies.
void end_with_parent();

}  // namespace ot::platform
