// Network flows of the served user's processes, with the host names learnt from DNS answers and
// TLS server names on the way. Owned by the hub thread: each captured packet is decoded,
// attributed through the hub's process check, counted into its flow, and turned into
// `flow_open`, `flow_bytes`, `flow_close`, `dns` and `sni` lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "audit-helper/packet.hpp"

namespace ot::audit_helper {

inline constexpr std::size_t kFlowLimit = 65536;
inline constexpr std::size_t kFlowEviction = 8192;
inline constexpr std::size_t kDnsQueryLimit = 4096;
inline constexpr std::size_t kDnsCacheLimit = 50000;

struct FlowKey {
  std::int32_t pid = 0;
  std::uint8_t proto = 0;
  IpAddress local;
  std::uint16_t local_port = 0;
  IpAddress remote;
  std::uint16_t remote_port = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const;
};

// A TCP socket's end as the kernel reported it: payload bytes over its whole life. pid 0 when
// its owner isn't known; the flow is then found by its ends alone.
struct SocketEnded {
  std::int64_t ts = 0;
  std::int32_t pid = 0;
  std::uint8_t proto = 0;
  IpAddress local, remote;
  std::uint16_t local_port = 0, remote_port = 0;
  std::uint64_t sent = 0, received = 0;
};

struct FlowState {
  bool closed = false;
  const char* why = nullptr;  // of the flow_close line written
  std::int64_t closed_at = 0;
  std::int64_t last_seen = 0;
  std::uint64_t in = 0, out = 0;
  bool dirty = false;
  bool fin_in = false, fin_out = false;
  std::optional<std::vector<std::uint8_t>> sni;
  std::uint8_t sni_packets = 0;
};

class FlowTracker {
 public:
  // served(pid, ts): whether the pid is one of the served user's processes.
  using ServedCheck = std::function<bool(std::int64_t pid, std::int64_t ts)>;

  void handle_packet(std::int64_t ts, ByteSpan record, const ServedCheck& served,
                     std::vector<std::string>& out);
  // The socket's flow gets the kernel's final counts where they exceed what was captured (a
  // packet the capture lost), and is closed; a flow closed already writes its flow_close again
  // with the larger counts.
  void handle_socket_ended(const SocketEnded& ended, std::vector<std::string>& out);
  // Idle flows closed, changed counts written, closed flows forgotten after 5 s.
  void sweep_flows(std::int64_t now, std::vector<std::string>& out);
  // The DNS maps' pruning, after the hub's own cache upkeep.
  void prune_dns(std::int64_t now);

  void record_dns_query(std::uint16_t local_port, std::uint16_t id, std::int64_t ts);
  // Answers are kept by the process whose socket received them: a flow is named only from its
  // own process's lookups, never from an answer another program got for the same address.
  void dns_cache_insert(std::int32_t pid, const std::string& name,
                        const std::vector<IpAddress>& addresses, std::int64_t ts);
  // The name pid's own answers gave the address, when at most an hour older than ts.
  std::optional<std::string> cached_host(std::int32_t pid, const IpAddress& address,
                                         std::int64_t ts) const;

  std::size_t flow_count() const { return flows_.size(); }
  std::size_t dns_cache_size() const { return dns_cache_.size(); }
  std::size_t dns_query_count() const { return dns_queries_.size(); }

 private:
  struct CachedName {
    std::string name;
    std::int64_t ts = 0;
  };
  void close_flow(const FlowKey& key, FlowState& state, std::int64_t ts, const char* why,
                  std::vector<std::string>& out);
  void evict_flows(std::int64_t ts, std::vector<std::string>& out);
  void sni_step(const FlowKey& key, FlowState& state, std::int64_t ts, ByteSpan payload,
                std::vector<std::string>& out);

  std::unordered_map<FlowKey, FlowState, FlowKeyHash> flows_;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::int64_t> dns_queries_;
  std::map<std::pair<std::int32_t, IpAddress>, CachedName> dns_cache_;
};

}  // namespace ot::audit_helper
