// A file's activity times as the Claude Code matcher reads them: the first (the earlier of the
// birth and modification times) and the last (the modification time). Any thread. Callers read
// through FileTimesSource so tests can give times the file system can't be made to keep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ot::platform {

struct FileTimes {
  std::int64_t first_ms = 0;  // ms since 1970, 0 before it
  std::int64_t last_ms = 0;
};

class FileTimesSource {
 public:
  virtual ~FileTimesSource() = default;
  // None when the file's times can't be read.
  virtual std::optional<FileTimes> times(const std::filesystem::path& path) const = 0;
};

// The file system's own times; the modification time alone where it keeps no birth time.
const FileTimesSource& system_file_times();

}  // namespace ot::platform
