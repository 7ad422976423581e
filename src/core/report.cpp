#include "core/report.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace ot::core {

void report_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  // Building the whole line first is what keeps threads apart: one write of a line is never
  // split by another writer's. The loop only finishes a write cut short by a signal or a full
  // pipe; there is nowhere to report a failure of standard error itself.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t wrote = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

void report(std::string_view area, std::string_view message) {
  std::string line;
  line.reserve(area.size() + 2 + message.size());
  line.append(area).append(": ").append(message);
  report_line(line);
}

}  // namespace ot::core
