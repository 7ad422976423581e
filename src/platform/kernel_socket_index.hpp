// Which process owns a local socket, as the kernel's socket events named it: the live packet
// source's first answer, consulted before the /proc index. A connected socket is found by its
// exact ends, an unconnected UDP socket by its local port. A closed TCP socket keeps its owner
// 2 s for its last packets; a UDP socket, whose end the kernel doesn't report, is forgotten after
// 60 s without a packet. One thread (the capture thread); pure logic, no system calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "platform/socket_events_bpf.hpp"
#include "platform/socket_owners.hpp"

namespace ot::platform {

struct KnownSocketOwner {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::string comm;
  bool operator==(const KnownSocketOwner&) const = default;
};

class KernelSocketIndex {
 public:
  using Clock = std::chrono::steady_clock;

  void apply(const KernelSocketEvent& event, Clock::time_point now);
  // The owner of the packet's local socket; a hit counts as the socket's use.
  std::optional<KnownSocketOwner> find(const SocketEnd& end, Clock::time_point now);
  // A TCP connection's owner learnt elsewhere; the kernel's own events replace it.
  void learn(const SocketEnd& end, KnownSocketOwner owner, Clock::time_point now);
  // Forgets what has closed or gone quiet; cheap to call often.
  void expire(Clock::time_point now);

  std::size_t size() const { return connected_.size() + unconnected_.size(); }

 private:
  using Address = std::array<std::uint8_t, 16>;
  using Connected = std::tuple<std::uint8_t, Address, std::uint16_t, Address, std::uint16_t>;
  using Unconnected = std::pair<std::uint8_t, std::uint16_t>;
  struct Entry {
    KnownSocketOwner owner;
    Clock::time_point used;
    std::optional<Clock::time_point> closed;
  };
  static Connected connected_key(const SocketEnd& end);

  std::map<Connected, Entry> connected_;
  std::map<Unconnected, Entry> unconnected_;
  Clock::time_point last_expiry_{};
};

}  // namespace ot::platform
