/*
 * Gathers the facts behind the permission rows and passes them to the row builders.
 * permission_checks reaches the system only through the callbacks in CheckSources, so the same
 * path runs on real facts or on fixture files. With privacy permissions, network facts give
 * candidate addresses, these are probed in parallel, and the results make the Local Network row.
 * That row has to come first, because its status is read back to choose the wording of the
 * firewall rows.
 */
#include "permissions/permission_checks.hpp"
#include "core/text.hpp"
#include "platform/walls.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace ot::permissions {

namespace {

using nlohmann::json;
using platform::Ipv4;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trimmed(std::string text) {
  return std::string(core::trim_ascii_space(text));
}

// The fixture's probe answers; a missing or unreadable file answers nothing.
std::vector<std::pair<Ipv4, ProbeResult>> fixture_answers(const std::filesystem::path& file) {
  std::vector<std::pair<Ipv4, ProbeResult>> out;
  std::istringstream lines(read_text(file));
  std::string address, word;
  // Words are read in pairs: an address that doesn't parse skips its pair, and a word other than
  // the two below adds nothing.
  while (lines >> address >> word) {
    const auto ip = platform::parse_ipv4(address);
    if (!ip) continue;
    if (word == "answered") out.emplace_back(*ip, ProbeResult::Answered);
    if (word == "blocked") out.emplace_back(*ip, ProbeResult::Blocked);
  }
  return out;
}

}  // namespace

std::vector<ProbeResult> probe_candidates(std::span<const Ipv4> addresses,
                                          const std::function<ProbeResult(const Ipv4&)>& probe) {
  const std::size_t count = std::min(addresses.size(), kMaxProbes);
  // Sized before any thread starts, so each thread writes only its own element and no lock is
  // needed.
  std::vector<ProbeResult> results(count, ProbeResult::NoAnswer);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads.emplace_back([&results, &probe, address = addresses[i], i] {
      // An exception that left a thread's function would end the whole process.
      try {
        results[i] = probe(address);
      } catch (...) {
        results[i] = ProbeResult::NoAnswer;
      }
    });
  }
  // The threads hold references to results and probe, so all must finish before this function
  // returns.
  for (auto& t : threads) t.join();
  return results;
}

json permission_checks(const CheckSources& sources, bool new_build, std::string_view platform) {
  json rows = json::array();
  if (has_privacy_permissions(platform)) {
    const platform::NetFacts facts = sources.net_facts ? sources.net_facts() : platform::NetFacts{};
    const LanCandidates candidates = lan_candidates(facts);
    const std::vector<ProbeResult> results =
        sources.probe ? probe_candidates(candidates.addresses, sources.probe)
                      : std::vector<ProbeResult>{};
    // Guessed addresses or a new build make silence ambiguous, so the row may then hint at a
    // permission instead of reporting a plain failed test.
    const bool hint = candidates.fallback || new_build;
    rows.push_back(local_network_row(results, hint, new_build));
    if (sources.collector_status) rows.push_back(full_disk_row(sources.collector_status()));
    const FirewallFacts firewall = sources.firewall ? sources.firewall() : FirewallFacts{};
    for (auto& row : firewall_rows(firewall, rows[0]["status"] == "ok")) {
      rows.push_back(std::move(row));
    }
  }
  if (sources.sandbox_tool) rows.push_back(sandbox_row(sources.sandbox_tool()));
  return rows;
}

// Nothing has to listen on the port: classify_probe counts a refusal as an answer too.
ProbeResult probe_lan_device(const Ipv4& address) {
  return classify_probe(platform::try_tcp_connect(address, 9, std::chrono::seconds(2)));
}

void send_probe_query() {
  const auto query = probe_query();
  platform::send_multicast_datagram(kMdnsGroup, kMdnsPort, query, 255);
}

FirewallFacts system_firewall_facts() {
  std::error_code ec;
  FirewallFacts facts;
  facts.little_snitch_installed = std::filesystem::exists("/Applications/Little Snitch.app", ec);
  facts.lulu_installed = std::filesystem::exists("/Applications/LuLu.app", ec);
  return facts;
}

CheckSources fixture_sources(const std::optional<std::filesystem::path>& folder) {
  CheckSources sources;
  sources.firewall = [] { return FirewallFacts{}; };
  sources.sandbox_tool = [folder] {
    return !folder || trimmed(read_text(*folder / "sandbox")) != "missing";
  };
  if (!folder) {
    sources.net_facts = [] { return platform::NetFacts{}; };
    sources.probe = [](const Ipv4&) { return ProbeResult::NoAnswer; };
    return sources;
  }
  const std::filesystem::path dir = *folder;
  sources.net_facts = [dir] {
    platform::NetFacts facts;
    facts.route = platform::read_default_route(read_text(dir / "route"));
    facts.neighbours = platform::read_neighbours(read_text(dir / "arp"));
    // The own address only keeps this machine out of the guesses around the gateway, so it is of
    // no use without a route.
    if (facts.route) facts.own_address = platform::parse_ipv4(trimmed(read_text(dir / "address")));
    return facts;
  };
  // The answers are read once, here, and then only searched, so parallel probes can share them;
  // for a repeated address the first entry wins. The network facts above are read again at each
  // call.
  sources.probe = [answers = fixture_answers(dir / "probes")](const Ipv4& address) {
    for (const auto& [ip, result] : answers) {
      if (ip == address) return result;
    }
    return ProbeResult::NoAnswer;
  };
  return sources;
}

CheckSources system_sources() {
  CheckSources sources;
  sources.net_facts = platform::system_net_facts;
  sources.probe = probe_lan_device;
  sources.firewall = system_firewall_facts;
  sources.sandbox_tool = platform::bubblewrap_installed;
  return sources;
}

}  // namespace ot::permissions
