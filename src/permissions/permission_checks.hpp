// Gathering the permissions checks: the network facts and the probes of the Local Network row,
// the collector status of the Full Disk Access row and the firewall facts, from this machine or,
// in a self-test run, from fixture files. Blocking (up to the probes' 2 s bound); runs on the
// blocking pool. Callers: the permissions commands and their tests.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "permissions/permission_rows.hpp"
#include "platform/net_facts.hpp"
#include "platform/platform_name.hpp"

namespace ot::permissions {

struct CheckSources {
  std::function<platform::NetFacts()> net_facts;
  std::function<ProbeResult(const platform::Ipv4&)> probe;
  // Set only while the audit collector choice is the helper: there is a Full Disk Access row.
  std::function<nlohmann::json()> collector_status;
  std::function<FirewallFacts()> firewall;
  // Set where sandboxes need a tool of their own: whether it is installed (the Sandbox row).
  std::function<bool()> sandbox_tool;
};

// The rows in their order, for the named system: where it has privacy permissions,
// local_network, then full_disk, little_snitch and lulu when present; then sandbox when its
// source is set. A system without those permissions is never probed.
nlohmann::json permission_checks(const CheckSources& sources, bool new_build,
                                 std::string_view platform = platform::kPlatformName);

// Probes the first kMaxProbes addresses at once, one short-lived thread each, and waits for all;
// a probe that throws counts as no answer. The results are in the addresses' order.
std::vector<ProbeResult> probe_candidates(
    std::span<const platform::Ipv4> addresses,
    const std::function<ProbeResult(const platform::Ipv4&)>& probe);

// TCP to port 9 with a 2 s bound.
ProbeResult probe_lan_device(const platform::Ipv4& address);

// Sends the multicast DNS probe query; every failure is ignored.
void send_probe_query();

// The firewall facts here: no system extensions exist, so only the applications' folders count.
FirewallFacts system_firewall_facts();

// The variable naming the folder of fixture facts that self-test runs read in place of the
// network: `route` and `arp` in the kernel's table formats, `address` (this machine's address)
// and `probes` (lines "<address> answered" or "<address> blocked"; any other address has no
// answer), and `sandbox` ("missing": the sandbox tool isn't installed). Every file is optional;
// nothing there means no network facts and an installed sandbox tool.
inline constexpr const char* kNetFactsVariable = "OT_SMOKE_NET_FACTS";

// Self-test sources: the fixture folder's facts and probe answers (none without the folder);
// nothing is sent on any network.
CheckSources fixture_sources(const std::optional<std::filesystem::path>& folder);

// This machine's network and firewall facts with real probes.
CheckSources system_sources();

}  // namespace ot::permissions
