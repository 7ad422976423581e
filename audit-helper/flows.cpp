// Flow tracking and the DNS and server-name bookkeeping that names flows.
#include "audit-helper/flows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "audit-helper/eslog.hpp"

namespace ot::audit_helper {
namespace {

using nlohmann::json;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
// The idle limits are compared with the time since a flow's last packet, in sweep_flows.
constexpr std::int64_t kTcpIdleMs = 600000;
constexpr std::int64_t kDnsFlowIdleMs = 5000;
constexpr std::int64_t kUdpIdleMs = 60000;
// A closed flow stays in the table this long, so that late packets don't open it again and
// handle_socket_ended can still raise its totals.
constexpr std::int64_t kClosedKeptMs = 5000;
constexpr std::int64_t kDnsPairingMs = 5000;
// One millisecond under an hour: the tests use >, so an entry expires when its age reaches exactly
// 3600000.
constexpr std::int64_t kHostAgeMs = 3599999;
constexpr std::size_t kDnsCacheAddresses = 32;
constexpr std::size_t kDnsCacheEviction = 6250;
constexpr std::size_t kDnsCachePruneAbove = 25000;
// A flow's search for a server name ends at this many buffered bytes or at kSniPackets packets
// with data, whichever comes first.
constexpr std::size_t kSniBuffer = 16384;
constexpr std::uint8_t kSniPackets = 8;

// Flow lines are written directly, keys in byte order, since the hub writes one or more for
// most packets: the key's members split where the line's own keys fall between them.
struct KeyText {
  std::string fam;      // "fam":4,
  std::string local;    // "lip":"...","lport":N,
  std::string process;  // "pid":N,"proto":"tcp","rip":"...","rport":N,
};

// The pieces go into the lines without escaping, so they may hold only text that needs none. Each
// ends in a comma, so another key must follow it.
KeyText key_text(const FlowKey& key) {
  return {fmt::format(R"("fam":{},)", key.remote.v6 ? 6 : 4),
          fmt::format(R"("lip":"{}","lport":{},)", address_text(key.local), key.local_port),
          fmt::format(R"("pid":{},"proto":"{}","rip":"{}","rport":{},)", key.pid,
                      key.proto == kProtoTcp ? "tcp" : "udp", address_text(key.remote),
                      key.remote_port)};
}

// A flow_bytes or flow_close line (the same keys but why).
std::string counts_line(const FlowKey& key, const char* t, std::int64_t ts, std::uint64_t in,
                        std::uint64_t out, const char* why) {
  // The keys come out as fam, in, lip, lport, out, pid, proto, rip, rport, t, ts and then why. The
  // closing brace is added last because why is optional.
  const KeyText k = key_text(key);
  std::string line = fmt::format(R"({{{}"in":{},{}"out":{},{}"t":"{}","ts":{})", k.fam, in, k.local,
                                 out, k.process, t, ts);
  if (why) line += fmt::format(R"(,"why":"{}")", why);
  line += '}';
  return line;
}

}  // namespace

// Mixes in the pid, protocol, both addresses and both ports. Whatever is hashed here must also
// count in the key's equality, or equal keys could land in different buckets.
std::size_t FlowKeyHash::operator()(const FlowKey& k) const {
  std::size_t h = std::hash<std::int32_t>()(k.pid) * 31 + k.proto;
  auto mix = [&](std::uint64_t v) { h = (h ^ v) * 0x100000001B3ULL; };
  for (const auto* a : {&k.local, &k.remote}) {
    std::uint64_t lo = 0, hi = 0;
    for (int i = 0; i < 8; ++i) {
      lo = (lo << 8) | a->bytes[i];
      hi = (hi << 8) | a->bytes[8 + i];
    }
    mix(lo);
    // Adding v6 separates an IPv4 address from an IPv6 one with the same 16 bytes.
    mix(hi + a->v6);
  }
  mix((static_cast<std::uint64_t>(k.local_port) << 16) | k.remote_port);
  return h;
}

// Remembers when a query was sent, under its local port and id; a repeat renews the time. At the
// limit, stale queries go first, and if that frees nothing the new one is dropped, so its answer
// will not be cached.
void FlowTracker::record_dns_query(std::uint16_t local_port, std::uint16_t id, std::int64_t ts) {
  if (dns_queries_.size() > kDnsQueryLimit - 1) {
    std::erase_if(dns_queries_, [&](const auto& e) { return ts - e.second > kDnsPairingMs; });
    if (dns_queries_.size() > kDnsQueryLimit - 1) return;
  }
  dns_queries_[{local_port, id}] = ts;
}

void FlowTracker::dns_cache_insert(std::int32_t pid, const std::string& name,
                                   const std::vector<IpAddress>& addresses, std::int64_t ts) {
  const std::size_t used = std::min(addresses.size(), kDnsCacheAddresses);
  // Counts each address as a new entry even if it will overwrite one, so eviction may come
  // slightly early but the limit holds.
  if (used + dns_cache_.size() > kDnsCacheLimit) {
    using Key = std::pair<std::int32_t, IpAddress>;
    std::vector<std::pair<std::int64_t, Key>> by_age;
    by_age.reserve(dns_cache_.size());
    for (const auto& [key, entry] : dns_cache_) by_age.emplace_back(entry.ts, key);
    const std::size_t n = std::min(kDnsCacheEviction, by_age.size());
    // Only the n oldest entries are needed, in no particular order, so a partition is enough and a
    // full sort is avoided.
    std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(n), by_age.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < n; ++i) dns_cache_.erase(by_age[i].second);
  }
  // A later answer for the same pid and address replaces both the name and the time.
  for (std::size_t i = 0; i < used; ++i) dns_cache_[{pid, addresses[i]}] = CachedName{name, ts};
}

// An entry that is too old counts as a miss but stays in the cache; prune_dns or an eviction
// removes it.
std::optional<std::string> FlowTracker::cached_host(std::int32_t pid, const IpAddress& address,
                                                    std::int64_t ts) const {
  const auto it = dns_cache_.find({pid, address});
  if (it == dns_cache_.end() || ts - it->second.ts > kHostAgeMs) return std::nullopt;
  return it->second.name;
}

// Works in a fixed order: pair DNS messages, pick the served process, cache and report an answer,
// then find or open the flow, count the packet, look for a server name and check for the end.
// Caching before the lookup lets a name apply to flows opened from then on.
void FlowTracker::handle_packet(std::int64_t ts, ByteSpan record, const ServedCheck& served,
                                std::vector<std::string>& out) {
  const auto p = decode_packet(record);
  if (!p) return;
  std::optional<DnsAnswer> answer;
  bool answer_paired = false;
  // Pairing runs before the served check, so an answer can match a query whose own packet would
  // not have passed it.
  if (p->proto == kProtoUdp && p->remote_port == 53) {
    const ByteSpan m = p->payload;
    if (p->outbound) {
      // A DNS header is 12 bytes, and the top bit of its third byte marks a response. The id is
      // the first two bytes, high byte first.
      if (m.size() >= 12 && !(m[2] & 0x80)) {
        record_dns_query(p->local_port, static_cast<std::uint16_t>((m[0] << 8) | m[1]), ts);
      }
    } else if ((answer = parse_dns_response(m))) {
      const auto query =
          dns_queries_.find({p->local_port, static_cast<std::uint16_t>((m[0] << 8) | m[1])});
      if (query != dns_queries_.end()) {
        // The time is copied out before the erase invalidates the iterator. The query is erased
        // even when the answer is too late, so it pairs with one answer at most.
        const std::int64_t asked = query->second;
        dns_queries_.erase(query);
        answer_paired = ts - asked >= 0 && ts - asked <= kDnsPairingMs;
      }
    }
  }

  std::int32_t pid = 0;
  const std::array<std::uint8_t, 17>* comm = nullptr;
  // The packet's own pid is preferred and the effective pid is the fallback. The name is taken
  // from the same side as the pid, and the chosen pid becomes part of the flow's key.
  if (served(p->pid, ts)) {
    pid = p->pid;
    comm = &p->comm;
  } else if (p->epid != p->pid && served(p->epid, ts)) {
    pid = p->epid;
    comm = &p->ecomm;
  } else {
    return;
  }

  if (answer && answer_paired) dns_cache_insert(pid, answer->name, answer->addresses, ts);
  // An unpaired answer is still reported, though it never names a flow.
  if (answer) {
    json addrs = json::array();
    for (const auto& a : answer->addresses) addrs.push_back(address_text(a));
    out.push_back(compact_text(json{{"addrs", std::move(addrs)},
                                    {"name", answer->name},
                                    {"pid", pid},
                                    {"t", "dns"},
                                    {"ts", ts}}));
  }

  const FlowKey key{pid, p->proto, p->local, p->local_port, p->remote, p->remote_port};
  const bool tcp = p->proto == kProtoTcp;
  const bool syn = tcp && (p->tcp_flags & kSyn);
  const bool syn_only = syn && !(p->tcp_flags & kAck);
  auto it = flows_.find(key);
  // A bare SYN on a closed flow means the ports are in use again, so a new flow replaces the old
  // one. On an open flow it is just another packet.
  if (syn_only && it != flows_.end() && it->second.closed) {
    flows_.erase(it);
    it = flows_.end();
  }
  if (it == flows_.end()) {
    if (flows_.size() >= kFlowLimit) evict_flows(ts, out);
    const KeyText k = key_text(key);
    // With a SYN flag the side that began the connection decides: an outbound SYN or an inbound
    // SYN-ACK gives out, and the reverse gives in. Without one, the first packet seen decides.
    const char* dir = (syn ? p->outbound == syn_only : p->outbound) ? "out" : "in";
    std::string line =
        fmt::format(R"({{"comm":{},"dir":"{}",{})", json(sanitize_comm(*comm)).dump(), dir, k.fam);
    if (auto host = cached_host(pid, key.remote, ts)) {
      line += fmt::format(R"("host":"{}","host_src":"dns",)", *host);
    }
    line += k.local;
    // No SYN on the first packet seen means that the connection was already under way.
    if (tcp && !syn) line += R"("mid":true,)";
    line += fmt::format(R"({}"t":"flow_open","ts":{}}})", k.process, ts);
    out.push_back(std::move(line));
    FlowState state;
    if (tcp && key.remote_port != 53) state.sni.emplace();
    it = flows_.emplace(key, std::move(state)).first;
  }
  FlowState& state = it->second;
  if (state.closed) return;
  state.last_seen = ts;
  if (p->counted > 0) {
    (p->outbound ? state.out : state.in) += p->counted;
    state.dirty = true;
  }
  // Must run before the flags are checked, because close_flow discards the buffer and a name in a
  // closing packet would be lost.
  if (p->outbound && !p->payload.empty() && state.sni) sni_step(key, state, ts, p->payload, out);
  if (tcp) {
    // One FIN closes only its own direction, so the flow ends when both have been seen, while a
    // single RST ends it at once.
    if (p->tcp_flags & kFin) (p->outbound ? state.fin_out : state.fin_in) = true;
    if (p->tcp_flags & kRst) {
      close_flow(key, state, ts, "rst", out);
    } else if (state.fin_in && state.fin_out) {
      close_flow(key, state, ts, "fin", out);
    }
  }
}

// Needs state.sni to be set. Payloads are joined in order of arrival, and the whole buffer is
// parsed again each time.
void FlowTracker::sni_step(const FlowKey& key, FlowState& state, std::int64_t ts, ByteSpan payload,
                           std::vector<std::string>& out) {
  auto& buffer = *state.sni;
  // With 16000 bytes held, a payload of 1000 adds only 384.
  const std::size_t room = kSniBuffer - std::min(kSniBuffer, buffer.size());
  const std::size_t take = std::min(room, payload.size());
  buffer.insert(buffer.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(take));
  ++state.sni_packets;
  SniResult r = tls_client_hello_sni(buffer);
  switch (r.outcome) {
    case SniResult::Outcome::kName: {
      const KeyText k = key_text(key);
      out.push_back(fmt::format(R"({{{}{}"name":"{}",{}"t":"sni","ts":{}}})", k.fam, k.local,
                                r.name, k.process, ts));
      state.sni.reset();
      break;
    }
    case SniResult::Outcome::kNot:
      state.sni.reset();
      break;
    case SniResult::Outcome::kNeedMore:
      if (buffer.size() >= kSniBuffer || state.sni_packets >= kSniPackets) state.sni.reset();
      break;
  }
}

void FlowTracker::handle_socket_ended(const SocketEnded& ended, std::vector<std::string>& out) {
  if (ended.proto != kProtoTcp) return;
  FlowKey key{ended.pid,        ended.proto,  ended.local,
              ended.local_port, ended.remote, ended.remote_port};
  // An exact match needs a known pid; otherwise the search below ignores the pid.
  auto it = ended.pid > 0 ? flows_.find(key) : flows_.end();
  if (it == flows_.end()) {
    // Its owner unknown, or its packets named another process (the /proc index's answer, an
    // effective pid): the flow of these ends, the most recently seen if there are several.
    for (auto candidate = flows_.begin(); candidate != flows_.end(); ++candidate) {
      const FlowKey& k = candidate->first;
      if (k.proto == key.proto && k.local_port == key.local_port &&
          k.remote_port == key.remote_port && k.local == key.local && k.remote == key.remote &&
          (it == flows_.end() || candidate->second.last_seen > it->second.last_seen)) {
        it = candidate;
      }
    }
    if (it == flows_.end()) return;
  }
  FlowState& state = it->second;
  // Must be worked out before the totals are raised. These only ever grow, so a smaller figure
  // from the socket changes nothing.
  const bool more = ended.received > state.in || ended.sent > state.out;
  state.in = std::max(state.in, ended.received);
  state.out = std::max(state.out, ended.sent);
  if (!state.closed) {
    close_flow(it->first, state, ended.ts, "fin", out);
  } else if (more) {
    // Writes a second flow_close with the first one's time and reason and the larger totals, so a
    // reader should let the later line win.
    out.push_back(
        counts_line(it->first, "flow_close", state.closed_at, state.in, state.out, state.why));
  }
}

// Marks the flow closed but leaves it in the table. The pointer why is kept, so it must outlive
// the flow, as the literals passed here do.
void FlowTracker::close_flow(const FlowKey& key, FlowState& state, std::int64_t ts, const char* why,
                             std::vector<std::string>& out) {
  out.push_back(counts_line(key, "flow_close", ts, state.in, state.out, why));
  state.closed = true;
  state.why = why;
  state.closed_at = ts;
  state.dirty = false;
  state.sni.reset();
}

void FlowTracker::evict_flows(std::int64_t ts, std::vector<std::string>& out) {
  // Keys are copied because the loop below erases entries from the table they come from.
  std::vector<std::pair<std::int64_t, FlowKey>> by_age;
  by_age.reserve(flows_.size());
  for (const auto& [key, state] : flows_) by_age.emplace_back(state.last_seen, key);
  const std::size_t n = std::min(kFlowEviction, by_age.size());
  auto older = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(n), by_age.end(),
                   older);
  // Sorting just the evicted part makes the close lines come out oldest first.
  std::sort(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(n), older);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = flows_.find(by_age[i].second);
    // A flow that is already closed has had its line and is only removed.
    if (!it->second.closed) close_flow(it->first, it->second, ts, "evicted", out);
    flows_.erase(it);
  }
}

void FlowTracker::sweep_flows(std::int64_t now, std::vector<std::string>& out) {
  for (auto& [key, state] : flows_) {
    if (state.closed) continue;
    const std::int64_t limit = key.proto == kProtoTcp  ? kTcpIdleMs
                               : key.remote_port == 53 ? kDnsFlowIdleMs
                                                       : kUdpIdleMs;
    if (now - state.last_seen > limit) {
      close_flow(key, state, now, "idle", out);
    } else if (state.dirty) {
      // The totals are cumulative, not the change since the last line. A flow with no new bytes
      // writes nothing.
      out.push_back(counts_line(key, "flow_bytes", now, state.in, state.out, nullptr));
      state.dirty = false;
    }
  }
  std::erase_if(flows_, [&](const auto& e) {
    return e.second.closed && now - e.second.closed_at > kClosedKeptMs;
  });
}

void FlowTracker::prune_dns(std::int64_t now) {
  // Below this size stale names cost only memory, since cached_host refuses them. Stale queries
  // are dropped on every call.
  if (dns_cache_.size() > kDnsCachePruneAbove) {
    std::erase_if(dns_cache_, [&](const auto& e) { return now - e.second.ts > kHostAgeMs; });
  }
  std::erase_if(dns_queries_, [&](const auto& e) { return now - e.second > kDnsPairingMs; });
}

}  // namespace ot::audit_helper
