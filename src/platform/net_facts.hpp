// This machine's IPv4 network facts as structured data: the default route, the interface's own
// address and the neighbour table, read from the kernel rather than from a tool's output; plus
// one bounded TCP probe and one multicast datagram. Any thread; every call is short or bounded.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ot::platform {

using Ipv4 = std::array<std::uint8_t, 4>;

// Dotted decimal only ("192.0.2.1"); none for anything else.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string format_ipv4(const Ipv4& address);

struct DefaultRoute {
  std::string interface;
  std::optional<Ipv4> gateway;  // none for a route straight onto the link
};

// The neighbour flags the kernel reports (its ATF_COM and ATF_PERM).
inline constexpr unsigned kNeighbourComplete = 0x2;
inline constexpr unsigned kNeighbourPermanent = 0x4;

struct Neighbour {
  Ipv4 address{};
  std::string hardware;  // as listed, e.g. "02:fc:00:00:00:05"
  std::string interface;
  unsigned flags = 0;
  bool complete() const { return (flags & kNeighbourComplete) != 0; }
  bool permanent() const { return (flags & kNeighbourPermanent) != 0; }
};

struct NetFacts {
  std::optional<DefaultRoute> route;
  std::optional<Ipv4> own_address;  // this machine's IPv4 address on the route's interface
  std::vector<Neighbour> neighbours;
};

// The default route in the kernel's route table text (/proc/net/route): destination and mask 0,
// up, the lowest metric when several; none when there is no such route.
std::optional<DefaultRoute> read_default_route(std::string_view route_table);

// The entries of the kernel's neighbour table text (/proc/net/arp); malformed lines are skipped.
std::vector<Neighbour> read_neighbours(std::string_view neighbour_table);

// The first IPv4 address of the interface (getifaddrs); none when it has none.
std::optional<Ipv4> interface_ipv4(const std::string& interface);

// The facts from the two table files (unreadable ones count as empty) and getifaddrs.
NetFacts read_net_facts(const std::filesystem::path& route_table,
                        const std::filesystem::path& neighbour_table);

// This network namespace's facts: /proc/net/route, /proc/net/arp and getifaddrs.
NetFacts system_net_facts();

// How one TCP connection attempt ended.
enum class ConnectEnd { Connected, Refused, HostUnreachable, TimedOut, OtherFailure };
struct ConnectOutcome {
  ConnectEnd end = ConnectEnd::OtherFailure;
  std::chrono::milliseconds elapsed{0};  // from the start of the attempt to its end
};

// Opens a TCP connection to address:port, waiting at most `bound`, and closes it at once.
ConnectOutcome try_tcp_connect(const Ipv4& address, std::uint16_t port,
                               std::chrono::milliseconds bound);

// Sends one UDP datagram from 0.0.0.0:0 to group:port with the multicast time-to-live set;
// every failure is ignored and nothing is waited for.
void send_multicast_datagram(const Ipv4& group, std::uint16_t port,
                             std::span<const std::uint8_t> bytes, int ttl);

}  // namespace ot::platform
