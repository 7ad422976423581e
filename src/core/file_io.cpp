#include "core/file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ot::core {

std::string describe_errno(int err) {
  return std::generic_category().message(err);
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release_and_close() {
  const int result = ::close(fd_);
  fd_ = -1;
  return result;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(describe_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace ot::core
