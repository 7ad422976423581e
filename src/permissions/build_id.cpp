/*
 * Turns an executable's size and modification time into a short text, so that a file differing in
 * either gives another id.
 */
#include "permissions/build_id.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

namespace ot::permissions {

std::string build_id(const std::optional<std::filesystem::path>& executable) {
  if (!executable) return "unknown";
  std::error_code ec;
  const auto size = std::filesystem::file_size(*executable, ec);
  if (ec) return "unknown";
  const auto modified = std::filesystem::last_write_time(*executable, ec);
  if (ec) return "unknown";
  // The file clock's epoch varies by platform, so the time goes through the system clock first.
  const auto since_1970 =
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified))
          .time_since_epoch()
          .count();
  return fmt::format("{}-{}", size, since_1970);
}

}  // namespace ot::permissions
