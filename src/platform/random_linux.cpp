#include "platform/random.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <sys/random.h>

namespace ot::platform {

std::expected<void, std::string> random_bytes(std::span<std::byte> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Blocking mode (no GRND_NONBLOCK): early in boot we would rather wait for the pool to be
    // seeded than hand out weak bytes.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("getrandom failed: {}", std::generic_category().message(errno)));
    }
    // Requests above 256 bytes may come back short when a signal arrives; keep asking.
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace ot::platform
