// The permissions checks' rules on facts already gathered: which neighbours are worth a probe,
// what a probe's end means, and each row's status and text. No I/O; any thread. Callers: the
// checks (permission_checks) and their tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net_facts.hpp"

namespace ot::permissions {

// At most this many candidates are probed per check, all at once.
inline constexpr std::size_t kMaxProbes = 4;

enum class ProbeResult { Answered, Blocked, NoAnswer };

// Connected or refused: answered; host unreachable in under 0.4 s: blocked; else no answer.
ProbeResult classify_probe(const platform::ConnectOutcome& outcome);

// One row as the page gets it: exactly id, title, status, text and open (null for no button).
nlohmann::json permission_row(std::string_view id, std::string_view title, std::string_view status,
                              std::string_view text, const std::optional<std::string>& open);

struct LanCandidates {
  std::vector<platform::Ipv4> addresses;  // every candidate, in first-seen order
  bool fallback = false;                  // guessed around the gateway: nothing was listed
};

// The devices worth probing on the default route's network: listed neighbours that are complete,
// not permanent, on that interface and not special; or, when nothing at all is listed on that
// interface and the gateway is known, the addresses next to the gateway.
LanCandidates lan_candidates(const platform::NetFacts& facts);

// The Local Network row from the probes' results (one per probed candidate).
nlohmann::json local_network_row(std::span<const ProbeResult> results, bool hint, bool new_build);

// The Full Disk Access row from the collector status object (a flag counts only when it is true).
nlohmann::json full_disk_row(const nlohmann::json& collector_status);

struct FirewallFacts {
  std::string system_extensions;  // the system's list of extensions, as text ("" when none)
  bool little_snitch_installed = false;
  bool lulu_installed = false;
};

// One info row per detected firewall, Little Snitch first; their text depends on whether the
// local network row is "ok".
std::vector<nlohmann::json> firewall_rows(const FirewallFacts& facts, bool local_network_ok);

// The Sandbox row, where sandboxes need a tool of their own (bubblewrap): whether it is there to
// start. Missing, the person can install it; there is no settings page to open.
nlohmann::json sandbox_row(bool installed);

// Whether the system guards the network and the disk with privacy permissions that the Local
// Network, Full Disk Access and firewall rows check (macOS); elsewhere those rows mean nothing
// and aren't made.
bool has_privacy_permissions(std::string_view platform);

// Whether the start-up check opens the panel: never for a dismissed build; for a row the person
// can act on (status "missing"); and where the system asks for Local Network access after a new
// build, also when that row can't be tested yet.
bool startup_shows(const nlohmann::json& checks, bool new_build, bool dismissed,
                   std::string_view platform);

// The multicast DNS PTR question for "_services._dns-sd._udp.local" (46 bytes).
inline constexpr std::size_t kProbeQuerySize = 46;
std::array<std::uint8_t, kProbeQuerySize> probe_query();
inline constexpr platform::Ipv4 kMdnsGroup{224, 0, 0, 251};
inline constexpr std::uint16_t kMdnsPort = 5353;

}  // namespace ot::permissions
