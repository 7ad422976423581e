// An exclusive lock on a file, held for as long as its owner keeps it: how a process claims a
// folder for itself. The lock dies with the process, so a crash leaves no stale claim, and its
// descriptor is close-on-exec, so programs the holder starts never keep it. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace ot::platform {

class FileLock {
 public:
  // Opens the regular file at path (created with `mode` when missing; a link there is not
  // followed) and takes its lock without waiting. Answers the held lock, none when someone else
  // holds it (another process, or another FileLock of this one), or the sentence of a failure
  // (which names no path: the caller knows it).
  static std::expected<std::optional<FileLock>, std::string> try_acquire(
      const std::filesystem::path& path, unsigned mode);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock.
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ot::platform
