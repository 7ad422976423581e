// statx is the only call that reports a birth time; file systems without one leave
// STATX_BTIME out of the mask, and the modification time then stands for both.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/file_times.hpp"

namespace ot::platform {

namespace {

std::int64_t to_ms(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

class SystemFileTimes final : public FileTimesSource {
 public:
  std::optional<FileTimes> times(const std::filesystem::path& path) const override {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &st) != 0) {
      return std::nullopt;
    }
    if (!(st.stx_mask & STATX_MTIME)) return std::nullopt;
    FileTimes out;
    out.last_ms = to_ms(st.stx_mtime);
    out.first_ms = out.last_ms;
    if (st.stx_mask & STATX_BTIME) out.first_ms = std::min(out.first_ms, to_ms(st.stx_btime));
    return out;
  }
};

}  // namespace

const FileTimesSource& system_file_times() {
  static const SystemFileTimes source;
  return source;
}

}  // namespace ot::platform
