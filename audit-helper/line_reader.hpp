// Splits a descriptor's bytes into lines with a bounded length: a longer line is read to its
// end and skipped whole. Used by the replay reader and the eslogger readers on their own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/child_process.hpp"

namespace ot::audit_helper {

inline constexpr std::size_t kLongestLine = 16 * 1024 * 1024;

// Calls on_line for each line (without its line feed) until end of input or a read error;
// on_line answers false to stop. A last line without a line feed counts. after_read, when
// given, runs once the lines completed by one read were handed over (and at the end), so a
// caller can pass them on as one batch; it too answers false to stop.
inline void read_lines(int fd, std::size_t buffer_size,
                       const std::function<bool(std::string_view)>& on_line,
                       const std::function<bool()>& after_read = {}) {
  std::string buffer(buffer_size, '\0');
  std::string line;
  bool skipping = false;
  for (;;) {
    const long n = platform::read_fd(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      const auto part = chunk.substr(0, lf);
      // The limit counts the line feed, so a kept line has at most kLongestLine - 1 bytes.
      if (!skipping && line.size() + part.size() + 1 > kLongestLine) {
        skipping = true;
        line.clear();
      }
      if (!skipping) line.append(part);
      if (lf == std::string_view::npos) break;
      if (!skipping && !on_line(line)) return;
      skipping = false;
      line.clear();
      chunk.remove_prefix(lf + 1);
    }
    if (after_read && !after_read()) return;
  }
  if (!skipping && !line.empty() && !on_line(line)) return;
  if (after_read) after_read();
}

}  // namespace ot::audit_helper
