// The kernel-named socket owners, keyed the way packets are read.
#include "platform/kernel_socket_index.hpp"

#include <algorithm>

namespace ot::platform {
namespace {

// How long an owner outlives its socket's close, and how long a socket may go without a packet
// before it is dropped.
constexpr auto kClosedKept = std::chrono::seconds(2);
constexpr auto kQuietUdp = std::chrono::seconds(60);
constexpr auto kQuietTcp = std::chrono::seconds(600);
constexpr auto kExpiryPeriod = std::chrono::seconds(1);

// IPv4 is kept IPv4-mapped, so a dual-stack socket's ends match its IPv4 packets.
std::array<std::uint8_t, 16> mapped(const SocketEnd& end, const std::array<std::uint8_t, 16>& a) {
  if (end.v6) return a;
  std::array<std::uint8_t, 16> out{};
  out[10] = out[11] = 0xFF;
  std::copy_n(a.begin(), 4, out.begin() + 12);
  return out;
}

bool no_address(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 16> kV4Any = {0, 0, 0,    0,    0, 0, 0, 0,
                                                          0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  return a == std::array<std::uint8_t, 16>{} || a == kV4Any;
}

}  // namespace

KernelSocketIndex::Connected KernelSocketIndex::connected_key(const SocketEnd& end) {
  return {end.proto, mapped(end, end.local), end.local_port, mapped(end, end.remote),
          end.remote_port};
}

// A close only marks a connected entry, which find still answers until expire removes it; a close
// for unknown ends does nothing. Other events store an owner, replacing any earlier entry under
// the same key, its closed mark included, so reused ends start afresh.
void KernelSocketIndex::apply(const KernelSocketEvent& event, Clock::time_point now) {
  const SocketEnd& end = event.end;
  if (event.kind == KernelSocketEvent::Kind::kClose) {
    if (auto it = connected_.find(connected_key(end)); it != connected_.end()) {
      it->second.closed = now;
    }
    return;
  }
  if (event.pid <= 0 || end.local_port == 0) return;
  Entry entry{{event.pid, event.uid, event.comm}, now, std::nullopt};
  // Without a remote port and address, the key is protocol and local port alone; the local address
  // is dropped, so the latest such socket on a port wins.
  if (end.remote_port == 0 && no_address(mapped(end, end.remote))) {
    unconnected_[{end.proto, end.local_port}] = std::move(entry);
  } else {
    connected_[connected_key(end)] = std::move(entry);
  }
}

// The exact ends are tried first, so a connected socket wins over an unconnected one on the same
// local port.
std::optional<KnownSocketOwner> KernelSocketIndex::find(const SocketEnd& end,
                                                        Clock::time_point now) {
  if (auto it = connected_.find(connected_key(end)); it != connected_.end()) {
    it->second.used = now;
    return it->second.owner;
  }
  if (auto it = unconnected_.find({end.proto, end.local_port}); it != unconnected_.end()) {
    it->second.used = now;
    return it->second.owner;
  }
  return std::nullopt;
}

void KernelSocketIndex::learn(const SocketEnd& end, KnownSocketOwner owner, Clock::time_point now) {
  if (end.proto != 6 || end.remote_port == 0) return;
  // try_emplace leaves an existing entry as it is, so what the kernel named is not overwritten by
  // a learnt owner.
  connected_.try_emplace(connected_key(end), Entry{std::move(owner), now, std::nullopt});
}

void KernelSocketIndex::expire(Clock::time_point now) {
  if (now - last_expiry_ < kExpiryPeriod) return;
  last_expiry_ = now;
  auto gone = [&](const auto& item) {
    const Entry& e = item.second;
    // Counted from the close, not the last use: closed at second 10, an entry stays through second
    // 12 however many packets find it.
    if (e.closed) return now - *e.closed > kClosedKept;
    // TCP entries leave with their close; one whose close was never seen (a lost event) goes
    // once quiet as long as the flow tracker waits for an idle connection.
    return now - e.used > (std::get<0>(item.first) == 6 ? kQuietTcp : kQuietUdp);
  };
  std::erase_if(connected_, gone);
  std::erase_if(unconnected_, [&](const auto& item) { return now - item.second.used > kQuietUdp; });
}

}  // namespace ot::platform
