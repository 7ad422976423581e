// The machine's TCP and UDP sockets with their byte counts (the kernel's socket diagnostics),
// and the socket inodes a process holds. For the byte-count tool; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ot::platform {

struct InetSocket {
  std::uint8_t proto = 0;  // 6 or 17
  bool v6 = false;
  std::array<std::uint8_t, 16> local{}, remote{};
  std::uint16_t local_port = 0, remote_port = 0;
  std::uint64_t inode = 0;
  std::uint64_t bytes_received = 0;  // TCP only
  std::uint64_t bytes_acked = 0;     // TCP only: sent and acknowledged
};

std::expected<std::vector<InetSocket>, std::string> inet_sockets();

// The inodes of the sockets among the process's open descriptors.
std::vector<std::uint64_t> socket_inodes(std::uint32_t pid);

}  // namespace ot::platform
