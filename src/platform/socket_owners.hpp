// Which process owns the local end of a TCP or UDP packet, from /proc: the socket tables of
// /proc/net joined with each process's open descriptors. Looked up by the live capture source
// on its own thread; the index is rebuilt on a miss, at most every 200 ms. A socket that has
// gone from its process keeps its owner for 2 s more, for the last packets of a closed
// connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace ot::platform {

struct SocketEnd {
  std::uint8_t proto = 0;  // 6 or 17
  bool v6 = false;
  std::array<std::uint8_t, 16> local{}, remote{};
  std::uint16_t local_port = 0, remote_port = 0;
};

struct SocketOwner {
  std::int32_t pid = 0;
  std::string comm;
};

class SocketOwners {
 public:
  // proc: the /proc to read (tests may point elsewhere).
  explicit SocketOwners(std::filesystem::path proc = "/proc",
                        std::chrono::milliseconds refresh = std::chrono::milliseconds(200));
  // The connected socket of that exact pair, else a listening or unconnected one on the local
  // port (bound to the address or to any).
  std::optional<SocketOwner> owner(const SocketEnd& end);
  void refresh();

 private:
  using Key = std::tuple<std::uint8_t, std::array<std::uint8_t, 16>, std::uint16_t,
                         std::array<std::uint8_t, 16>, std::uint16_t>;
  std::optional<SocketOwner> find(const SocketEnd& end) const;

  std::filesystem::path proc_;
  std::chrono::milliseconds refresh_period_;
  std::chrono::steady_clock::time_point last_refresh_{};
  bool refreshed_ = false;
  struct Entry {
    SocketOwner owner;
    std::chrono::steady_clock::time_point seen;
  };
  std::map<Key, Entry> sockets_;
};

}  // namespace ot::platform
