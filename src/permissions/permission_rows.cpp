// The texts that name the system's own settings come from its text table. Which rows a system
// has at all, and which of them open the panel at the start, is decided here too.
#include "permissions/permission_rows.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/platform_text.hpp"

namespace ot::permissions {

namespace {

using core::platform_text;
using core::Text;
using nlohmann::json;
using platform::Ipv4;

// A host-unreachable failure at 399 ms counts as blocked, one at 400 ms as no answer.
constexpr auto kBlockedUnder = std::chrono::milliseconds(400);

// Addresses that don't stand for a single device on the local network: multicast (224 to 239 in
// the first byte), loopback, all zeros, broadcast and link-local 169.254.x.x.
bool special_address(const Ipv4& a) {
  const bool multicast = a[0] >= 224 && a[0] <= 239;
  const bool loopback = a[0] == 127;
  const bool zero = a == Ipv4{0, 0, 0, 0};
  const bool broadcast = a == Ipv4{255, 255, 255, 255};
  const bool link_local = a[0] == 169 && a[1] == 254;
  return multicast || loopback || zero || broadcast || link_local;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Rejects entries whose hardware text has no colon, incomplete ones, and the broadcast address in
// either letter case.
bool usable_hardware(const platform::Neighbour& n) {
  return n.hardware.find(':') != std::string::npos && n.complete() &&
         lower(n.hardware) != "ff:ff:ff:ff:ff:ff";
}

// The gateway's neighbours on its own network, nearest first; 0 and 255 never.
std::vector<Ipv4> around_gateway(const Ipv4& gateway, const std::optional<Ipv4>& own) {
  std::vector<Ipv4> out;
  for (const int step : {1, -1, 2, -2}) {
    Ipv4 next = gateway;
    // Adding 256 keeps the sum from going negative before the remainder. Gateway .1 gives .2, .0,
    // .3 and .255, of which .2 and .3 stay; gateway .254 gives .255, .253, .0 and .252, of which
    // .253 and .252 stay.
    next[3] = static_cast<std::uint8_t>((gateway[3] + step + 256) % 256);
    if (next[3] < 1 || next[3] > 254) continue;
    if (own && *own == next) continue;
    out.push_back(next);
  }
  return out;
}

// A missing key or a value of another type, such as the text "true" or the number 1, counts as
// false.
bool flag(const json& status, const char* key) {
  const auto it = status.find(key);
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

bool text_is(const json& status, const char* key, std::string_view value) {
  const auto it = status.find(key);
  return it != status.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

std::string text_of(const json& status, const char* key) {
  const auto it = status.find(key);
  return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Where the running helper takes each kind of event from, as its status names them, and what a
// fallback misses; the flag is whether any kind is on a fallback.
std::pair<std::string, bool> event_sources(const json& status) {
  std::string out;
  bool fallback = false;
  // The marker is searched for in the status's own wording, so a change to that wording where the
  // status is made must be matched here.
  const auto on_fallback = [](std::string_view source) {
    return source.find("(fallback: ") != std::string_view::npos;
  };
  if (const std::string processes = text_of(status, "eslogger_detail"); !processes.empty()) {
    out += fmt::format(" Program starts and exits come from {}.", processes);
    if (on_fallback(processes)) {
      fallback = true;
      out +=
          " A program that ends within a few milliseconds may be recorded without its "
          "arguments or folder, or not at all.";
    }
  }
  std::string sockets = text_of(status, "pktap_detail");
  // The detail text counts only while pktap is reported running. The process source above needs no
  // such test, because full_disk_row calls this only after checking eslogger.
  if (text_is(status, "pktap", "running") && !sockets.empty()) {
    constexpr std::string_view kLead = "socket owners from ";
    // Without this the sentence would read "come from socket owners from ...".
    if (sockets.starts_with(kLead)) sockets.erase(0, kLead.size());
    out += fmt::format(" Connections' programs come from {}.", sockets);
    if (on_fallback(sockets)) {
      fallback = true;
      out += " A connection that opens and closes within 200 ms isn't recorded.";
    }
  }
  return {out, fallback};
}

}  // namespace

ProbeResult classify_probe(const platform::ConnectOutcome& outcome) {
  using platform::ConnectEnd;
  switch (outcome.end) {
    case ConnectEnd::Connected:
    // A refusal is a reply from the device, so it proves the network is reachable just as a
    // connection does.
    case ConnectEnd::Refused:
      return ProbeResult::Answered;
    case ConnectEnd::HostUnreachable:
      // A device that is merely absent takes time to be given up on, so only a quick failure is
      // read as the system refusing the traffic.
      return outcome.elapsed < kBlockedUnder ? ProbeResult::Blocked : ProbeResult::NoAnswer;
    case ConnectEnd::TimedOut:
    case ConnectEnd::OtherFailure:
      break;
  }
  return ProbeResult::NoAnswer;
}

json permission_row(std::string_view id, std::string_view title, std::string_view status,
                    std::string_view text, const std::optional<std::string>& open) {
  return json{{"id", id},
              {"title", title},
              {"status", status},
              {"text", text},
              {"open", open ? json(*open) : json(nullptr)}};
}

LanCandidates lan_candidates(const platform::NetFacts& facts) {
  LanCandidates out;
  // Without a route there is no interface to match neighbours against, so the list stays empty and
  // fallback stays false.
  if (!facts.route || facts.route->interface.empty()) return out;
  const auto& route = *facts.route;
  bool listed_on_interface = false;
  for (const auto& n : facts.neighbours) {
    if (n.interface != route.interface) continue;
    // Set before the filters below, so one listed entry, even the gateway or an incomplete one,
    // rules out guessing. A table holding only the gateway therefore gives no candidates and no
    // fallback.
    listed_on_interface = true;
    if (!usable_hardware(n) || n.permanent() || special_address(n.address)) continue;
    // The gateway is left out, so an answer has to come from another device.
    if (route.gateway && n.address == *route.gateway) continue;
    if (std::find(out.addresses.begin(), out.addresses.end(), n.address) != out.addresses.end()) {
      continue;
    }
    out.addresses.push_back(n.address);
  }
  if (route.gateway && !listed_on_interface) {
    // addresses is still empty here, since entries are added only after listed_on_interface is
    // set.
    out.addresses = around_gateway(*route.gateway, facts.own_address);
    out.fallback = true;
  }
  return out;
}

json local_network_row(std::span<const ProbeResult> results, bool hint, bool new_build) {
  auto row = [](std::string_view status, std::string_view text) {
    return permission_row("local_network", "Local Network", status, text,
                          std::string("local_network"));
  };
  const auto any = [&](ProbeResult r) {
    return std::find(results.begin(), results.end(), r) != results.end();
  };
  // One answer proves access, so it outweighs any blocked result; blocked in turn outweighs
  // silence. For example, {NoAnswer, Blocked, Answered} gives "ok".
  if (any(ProbeResult::Answered)) return row("ok", "Ombrel can reach devices on your network.");
  if (any(ProbeResult::Blocked)) return row("missing", platform_text(Text::LocalNetworkBlocked));
  // Where the system neither asks nor hides the network, the hints have no sentence and the row
  // says what the probes found.
  const std::string_view ask = platform_text(Text::LocalNetworkAsk);
  const std::string_view hidden = platform_text(Text::LocalNetworkHidden);
  // A new build prefers the sentence about the system's question; if that is empty it falls
  // through to the next hint, and then to what the probes found. A hint without a new build skips
  // straight to the second sentence.
  if (hint && new_build && !ask.empty()) return row("unknown", ask);
  if (hint && !hidden.empty()) return row("unknown", hidden);
  if (!results.empty()) return row("unknown", "Couldn't test: no device answered.");
  return row("unknown", "Couldn't test: no other device found on your network.");
}

json full_disk_row(const json& status) {
  // Anything but an object is treated as an empty status, which matches none of the cases below
  // and ends at the last row.
  const json s = status.is_object() ? status : json::object();
  auto row = [](std::string_view st, std::string_view text, std::optional<std::string> open) {
    return permission_row("full_disk", "Full Disk Access", st, text, open);
  };
  const std::string full_disk = "full_disk";
  // The cases run from the most specific to the least. This one needs both flags, so it must come
  // before the plain fda_missing case, which would otherwise hide it.
  if (flag(s, "fda_missing") && flag(s, "regrant_fda")) {
    return row("missing", platform_text(Text::FullDiskRegrant), full_disk);
  }
  if (flag(s, "fda_missing")) {
    return row("missing",
               "Ombrel Terminal Auditor (the root helper) needs Full Disk Access to log processes.",
               full_disk);
  }
  if (flag(s, "approval_needed")) {
    // The button leads to the login items rather than to Full Disk Access, because approval is
    // what is pending.
    return row("info", platform_text(Text::FullDiskApproval), std::string("login_items"));
  }
  if (flag(s, "connected") &&
      (text_is(s, "eslogger", "running") || text_is(s, "eslogger", "replay"))) {
    const auto [sources, fallback] = event_sources(s);
    // Access is granted either way, but a fallback source can miss events, so the row drops from
    // "ok" to "info" and its text says what may be lost.
    return row(fallback ? "info" : "ok",
               "Ombrel Terminal Auditor (the root helper) has Full Disk Access." + sources,
               full_disk);
  }
  if (text_is(s, "state", "unavailable")) {
    return row("unknown", "This build has no bundled Ombrel Terminal Auditor.", std::nullopt);
  }
  return row("unknown",
             "Ombrel Terminal Auditor (the root helper) isn't running, so this can't be checked "
             "yet.",
             full_disk);
}

std::vector<json> firewall_rows(const FirewallFacts& facts, bool local_network_ok) {
  struct Firewall {
    const char* id;
    const char* title;
    bool installed;
    const char* extension;
  };
  const Firewall firewalls[] = {
      {"little_snitch", "Little Snitch", facts.little_snitch_installed, "at.obdev.littlesnitch"},
      {"lulu", "LuLu", facts.lulu_installed, "com.objective-see.lulu"},
  };
  std::vector<json> rows;
  for (const auto& f : firewalls) {
    // Either sign is enough: the installed flag, or the extension's identifier anywhere in the
    // system's list. An empty list matches nothing, so then the flag alone decides.
    if (!f.installed && facts.system_extensions.find(f.extension) == std::string::npos) continue;
    const std::string text =
        local_network_ok
            ? fmt::format(
                  "{} is installed. If a connection fails, check its rules for Ombrel "
                  "Terminal.",
                  f.title)
            : fmt::format(
                  "{0} may also be blocking Ombrel Terminal: allow it (and processes via "
                  "Ombrel Terminal) in {0}.",
                  f.title);
    // The id doubles as the open value, and permissions_open accepts these same two names.
    rows.push_back(permission_row(f.id, f.title, "info", text, std::string(f.id)));
  }
  return rows;
}

json sandbox_row(bool installed) {
  if (installed) {
    return permission_row("sandbox", "Sandbox", "ok",
                          "bubblewrap is installed, so sandbox sessions can start.", std::nullopt);
  }
  return permission_row("sandbox", "Sandbox", "missing",
                        "Sandbox sessions need bubblewrap, which isn't installed. Install the "
                        "bubblewrap package (sudo apt install bubblewrap).",
                        std::nullopt);
}

bool has_privacy_permissions(std::string_view platform) {
  return platform == "mac";
}

// Dismissal is tested first, so it silences even a missing row. Rows must be objects, because
// value() throws on other JSON types.
bool startup_shows(const json& checks, bool new_build, bool dismissed, std::string_view platform) {
  if (dismissed || !checks.is_array()) return false;
  for (const auto& row : checks) {
    if (row.value("status", "") == "missing") return true;
  }
  // macOS asks for Local Network access once a new build sends its query: the panel says what
  // to answer.
  return has_privacy_permissions(platform) && new_build && !checks.empty() &&
         checks[0].value("id", "") == "local_network" && checks[0].value("status", "") == "unknown";
}

// Builds the packet in wire order: a 12-byte header, the name, then type and class. The four
// labels take 10 + 8 + 5 + 6 bytes with their length bytes, the closing zero 1 and the last two
// fields 4, which makes 46. The array has exactly that size and the writes aren't bounds-checked,
// so a changed label needs a changed kProbeQuerySize.
std::array<std::uint8_t, kProbeQuerySize> probe_query() {
  std::array<std::uint8_t, kProbeQuerySize> q{};
  std::size_t at = 0;
  auto put16 = [&](std::uint16_t v) {
    // DNS sends the high byte first: 12 becomes 0x00 0x0c.
    q[at++] = static_cast<std::uint8_t>(v >> 8);
    q[at++] = static_cast<std::uint8_t>(v & 0xff);
  };
  put16(0);  // id
  put16(0);  // flags: a standard query
  put16(1);  // one question
  put16(0);
  put16(0);
  put16(0);
  for (std::string_view label : {"_services", "_dns-sd", "_udp", "local"}) {
    q[at++] = static_cast<std::uint8_t>(label.size());
    for (const char c : label) q[at++] = static_cast<std::uint8_t>(c);
  }
  // A zero length, the root label, ends the name.
  q[at++] = 0;
  put16(12);  // PTR
  put16(1);   // IN, unicast-response bit clear
  return q;
}

}  // namespace ot::permissions
