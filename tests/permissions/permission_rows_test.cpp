// The permissions checks' rules on structured facts: which neighbours are probed, the fallback
// around the gateway, each row's text, the Full Disk Access and firewall tables, the probe
// query's bytes, the kernel-table readers on fixture text, the probe limit and the build id.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "permissions/build_id.hpp"
#include "permissions/permission_checks.hpp"
#include "permissions/permission_rows.hpp"
#include "platform/net_facts.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using ot::permissions::ProbeResult;
using ot::platform::Ipv4;
using ot::platform::Neighbour;
using ot::platform::NetFacts;
namespace p = ot::permissions;

// Reports a bad literal through EXPECT because ASSERT can't be used in a function that returns a
// value. The test then goes on with a value-initialised address, so look for this failure first
// when later comparisons go wrong too.
Ipv4 ip(const char* text) {
  auto parsed = ot::platform::parse_ipv4(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Ipv4{});
}

// Keeps the order of the input, so a comparison with a list of strings checks the order of the
// candidates as well as their choice, and a failure prints dotted addresses.
std::vector<std::string> texts(const std::vector<Ipv4>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(ot::platform::format_ipv4(a));
  return out;
}

constexpr unsigned kComplete = ot::platform::kNeighbourComplete;
// A permanent entry carries the complete flag too. That way the case that uses it can only be
// dropped for being permanent, not for being incomplete.
constexpr unsigned kPermanent = ot::platform::kNeighbourPermanent | kComplete;

// The defaults describe a neighbour that passes the filters whenever its address does, so each
// case overrides just the property it is about. Entries built this way share one hardware address,
// which is harmless only while repeats are told apart by IP address.
Neighbour entry(const char* address, const char* hardware = "02:00:00:00:00:aa",
                const char* interface = "eth0", unsigned flags = kComplete) {
  return Neighbour{ip(address), hardware, interface, flags};
}

NetFacts on_eth0(std::vector<Neighbour> neighbours, const char* gateway = "192.0.2.1") {
  NetFacts facts;
  facts.route =
      ot::platform::DefaultRoute{"eth0", gateway ? std::optional(ip(gateway)) : std::nullopt};
  facts.own_address = ip("192.0.2.10");
  facts.neighbours = std::move(neighbours);
  return facts;
}

// Each rejected entry breaks one rule and is otherwise ordinary, so a filter that stops working
// lets its address through into the compared list.
TEST(LanCandidates, EveryFilterLeavesOnlyPlainDevicesOnTheRouteInterfaceOnce) {
  const NetFacts facts = on_eth0({
      entry("192.0.2.1"),                                   // the gateway
      entry("192.0.2.20"),                                  // kept
      entry("192.0.2.21", "00:00:00:00:00:00", "eth0", 0),  // incomplete
      entry("192.0.2.22", "02:00:00:00:00:22", "eth0", kPermanent),
      entry("192.0.2.23", "FF:FF:FF:FF:FF:FF"),           // broadcast hardware
      entry("192.0.2.24", "02:00:00:00:00:24", "wlan0"),  // another interface
      entry("169.254.3.4"), entry("224.0.0.251"), entry("239.1.1.1"), entry("127.0.0.2"),
      entry("0.0.0.0"), entry("255.255.255.255"),
      entry("192.0.2.25", "none"),               // no hardware address
      entry("192.0.2.20", "02:00:00:00:00:bb"),  // a repeat
      entry("198.51.100.7"),                     // kept, off the subnet
  });
  const auto c = p::lan_candidates(facts);
  EXPECT_FALSE(c.fallback);
  EXPECT_EQ(texts(c.addresses), (std::vector<std::string>{"192.0.2.20", "198.51.100.7"}));
}

// Only the router listed: nothing to probe, and no fallback since the table isn't empty there.
TEST(LanCandidates, RouterAloneGivesNothingAndNoFallback) {
  const auto c = p::lan_candidates(on_eth0({entry("192.0.2.1")}));
  EXPECT_TRUE(c.addresses.empty());
  EXPECT_FALSE(c.fallback);
}

// When the route's interface lists no neighbour, the candidates are guessed from the gateway's
// last byte in the order +1, -1, +2, -2. The byte wraps at 256, and results of 0 and 255 are
// skipped.
TEST(LanCandidates, FallbackAroundTheGatewayAtBothEndsOfTheRange) {
  struct Case {
    const char* gateway;
    std::vector<std::string> expected;
  };
  // For gateway .100 the four steps give 101, 99, 102 and 98. For .1 they give 2, 0, 3 and 255, of
  // which 2 and 3 remain. For .0 they give 1, 255, 2 and 254, so the wrapped 254 is kept as the
  // third guess. For .255 they give 0, 254, 1 and 253, leaving 254, 1 and 253.
  const Case cases[] = {
      {"203.0.113.1", {"203.0.113.2", "203.0.113.3"}},
      {"203.0.113.254", {"203.0.113.253", "203.0.113.252"}},
      {"203.0.113.100", {"203.0.113.101", "203.0.113.99", "203.0.113.102", "203.0.113.98"}},
      {"203.0.113.0", {"203.0.113.1", "203.0.113.2", "203.0.113.254"}},
      {"203.0.113.255", {"203.0.113.254", "203.0.113.1", "203.0.113.253"}},
  };
  for (const auto& c : cases) {
    // Entries on other interfaces don't count as listed on the route's.
    auto facts = on_eth0({entry("203.0.113.50", "02:00:00:00:00:50", "wlan0")}, c.gateway);
    // The guess must also work when the machine's own address isn't known; there is then simply
    // nothing to leave out.
    facts.own_address = std::nullopt;
    const auto got = p::lan_candidates(facts);
    EXPECT_TRUE(got.fallback) << c.gateway;
    EXPECT_EQ(texts(got.addresses), c.expected) << c.gateway;
  }
  // This machine's own address is left out; any entry at all on the interface stops the guess.
  auto facts = on_eth0({}, "192.0.2.1");
  facts.own_address = ip("192.0.2.2");
  // Gateway .1 yields .2 and .3, and the machine itself holds .2, so one guess is left. A left-out
  // address isn't replaced by one further away.
  EXPECT_EQ(texts(p::lan_candidates(facts).addresses), (std::vector<std::string>{"192.0.2.3"}));
  // The only entry is incomplete, so it can't be probed itself, yet it still counts as listed. The
  // check for an empty table therefore has to look at the raw entries, before the filters run.
  EXPECT_FALSE(
      p::lan_candidates(on_eth0({entry("192.0.2.9", "00:00:00:00:00:00", "eth0", 0)})).fallback);
}

// Without a route there is no interface to match neighbours against, so even an ordinary entry is
// dropped. With a route but no gateway there is no address to count from, and the fallback flag
// stays false because no guess was made.
TEST(LanCandidates, NoRouteOrNoGatewayGivesNoGuess) {
  NetFacts none;
  none.neighbours = {entry("192.0.2.20")};
  EXPECT_TRUE(p::lan_candidates(none).addresses.empty());
  const auto direct = p::lan_candidates(on_eth0({}, nullptr));
  EXPECT_TRUE(direct.addresses.empty());
  EXPECT_FALSE(direct.fallback);
}

// One answer outweighs a blocked probe, and a blocked probe outweighs silence. An empty result
// list means nothing was there to probe, which gets its own text instead of the one for silent
// devices.
TEST(LocalNetworkRow, StatusAndTextByFirstMatchingCondition) {
  using R = ProbeResult;
  struct Case {
    std::vector<R> results;
    bool hint, new_build;
    const char* status;
    const char* text;
  };
  const char* kOk = "Ombrel can reach devices on your network.";
  const char* kBlocked =
      "A firewall rule or route on this computer is blocking Ombrel from your local network.";
  const char* kNoAnswer = "Couldn't test: no device answered.";
  const char* kNoDevice = "Couldn't test: no other device found on your network.";
  // The order inside the results doesn't matter: Blocked comes before Answered in the first case
  // and the row is still ok. The later cases repeat the same results with other hint and new_build
  // values and expect the same row.
  const Case cases[] = {
      {{R::Blocked, R::Answered}, true, true, "ok", kOk},
      {{R::NoAnswer, R::Blocked}, true, true, "missing", kBlocked},
      // Nothing here asks for the network or hides it: a hint says what the probes found.
      {{R::NoAnswer}, true, true, "unknown", kNoAnswer},
      {{}, true, true, "unknown", kNoDevice},
      {{R::NoAnswer}, true, false, "unknown", kNoAnswer},
      {{}, true, false, "unknown", kNoDevice},
      {{R::NoAnswer, R::NoAnswer}, false, false, "unknown", kNoAnswer},
      {{}, false, false, "unknown", kNoDevice},
  };
  for (const auto& c : cases) {
    const json row = p::local_network_row(c.results, c.hint, c.new_build);
    // Comparing the whole object also catches an extra or missing key. The open target stays the
    // same for every status.
    EXPECT_EQ(row, (json{{"id", "local_network"},
                         {"title", "Local Network"},
                         {"status", c.status},
                         {"text", c.text},
                         {"open", "local_network"}}))
        << c.text;
  }
}

// An unreachable error also comes when address resolution gives up on a host that isn't there, so
// the error alone can't prove a block. The elapsed time separates the two, and it matters only for
// that error.
TEST(ClassifyProbe, RefusedAnswersAndOnlyAQuickUnreachableIsBlocked) {
  using ot::platform::ConnectEnd;
  using std::chrono::milliseconds;
  struct Case {
    ConnectEnd end;
    int ms;
    ProbeResult expected;
  };
  // The limit is exclusive: 399 ms is Blocked and 400 ms is already NoAnswer. A refusal after 1900
  // ms still counts as Answered, since a reply of any kind shows the device was reached.
  const Case cases[] = {
      {ConnectEnd::Connected, 5, ProbeResult::Answered},
      {ConnectEnd::Refused, 1900, ProbeResult::Answered},
      {ConnectEnd::HostUnreachable, 0, ProbeResult::Blocked},
      {ConnectEnd::HostUnreachable, 399, ProbeResult::Blocked},
      {ConnectEnd::HostUnreachable, 400, ProbeResult::NoAnswer},
      {ConnectEnd::HostUnreachable, 500, ProbeResult::NoAnswer},
      {ConnectEnd::TimedOut, 2000, ProbeResult::NoAnswer},
      {ConnectEnd::OtherFailure, 1, ProbeResult::NoAnswer},
  };
  for (const auto& c : cases) {
    // Each case has a different time, so the printed milliseconds are enough to tell which one
    // failed.
    EXPECT_EQ(p::classify_probe({c.end, milliseconds(c.ms)}), c.expected) << c.ms;
  }
}

// The conditions are tried in a fixed order and the first match gives the row, so several cases
// set flags that a later condition would also match. Moving a condition changes which text the
// person sees.
TEST(FullDiskRow, FirstMatchingRowOfTheCollectorStatus) {
  // The open target is json and not a string because a row without a settings page carries null
  // there.
  struct Case {
    json status;
    const char* st;
    const char* text;
    json open;
  };
  const json t = true;
  // Flags count only as real booleans. The string "true" for regrant_fda is ignored, which leaves
  // the plain missing text, and the number 1 for fda_missing is ignored, which lets
  // approval_needed decide even though connected is set. A detail that names a fallback turns ok
  // into info and adds what is lost, and a pktap that isn't running adds no sentence despite its
  // detail.
  const Case cases[] = {
      {{{"fda_missing", t}, {"regrant_fda", t}, {"approval_needed", t}},
       "missing",
       "Ombrel Terminal Auditor now runs from a new place, and its event tool is refused there: "
       "check what denies it (a container or a security module).",
       "full_disk"},
      {{{"fda_missing", t}, {"regrant_fda", "true"}},
       "missing",
       "Ombrel Terminal Auditor (the root helper) needs Full Disk Access to log processes.",
       "full_disk"},
      // Never set by this system's registrar: the row keeps the macOS words.
      {{{"fda_missing", 1}, {"approval_needed", t}, {"connected", t}},
       "info",
       "First allow Ombrel Terminal Auditor in System Settings › General › Login Items & "
       "Extensions (once, no password from Ombrel).",
       "login_items"},
      {{{"connected", t}, {"eslogger", "running"}},
       "ok",
       "Ombrel Terminal Auditor (the root helper) has Full Disk Access.",
       "full_disk"},
      // The helper names each kind of event's source, and a fallback what it misses.
      {{{"connected", t},
        {"eslogger", "running"},
        {"eslogger_detail", "kernel programs (eBPF)"},
        {"pktap", "running"},
        {"pktap_detail", "socket owners from kernel programs (eBPF)"}},
       "ok",
       "Ombrel Terminal Auditor (the root helper) has Full Disk Access. Program starts and exits "
       "come from kernel programs (eBPF). Connections' programs come from kernel programs (eBPF).",
       "full_disk"},
      {{{"connected", t},
        {"eslogger", "running"},
        {"eslogger_detail", "kernel programs (eBPF)"},
        {"pktap", "running"},
        {"pktap_detail", "socket owners from /proc (fallback: no rights)"}},
       "info",
       "Ombrel Terminal Auditor (the root helper) has Full Disk Access. Program starts and exits "
       "come from kernel programs (eBPF). Connections' programs come from /proc (fallback: no "
       "rights). A connection that opens and closes within 200 ms isn't recorded.",
       "full_disk"},
      {{{"connected", t},
        {"eslogger", "running"},
        {"eslogger_detail", "the process connector (fallback: off)"},
        {"pktap", "failed"},
        {"pktap_detail", "socket owners from kernel programs (eBPF)"}},
       "info",
       "Ombrel Terminal Auditor (the root helper) has Full Disk Access. Program starts and exits "
       "come from the process connector (fallback: off). A program that ends within a few "
       "milliseconds may be recorded without its arguments or folder, or not at all.",
       "full_disk"},
      {{{"connected", t}, {"eslogger", "replay"}, {"state", "unavailable"}},
       "ok",
       "Ombrel Terminal Auditor (the root helper) has Full Disk Access.",
       "full_disk"},
      {{{"connected", t}, {"eslogger", "stopped"}, {"state", "unavailable"}},
       "unknown",
       "This build has no bundled Ombrel Terminal Auditor.",
       nullptr},
      {{{"connected", false}, {"eslogger", "running"}},
       "unknown",
       "Ombrel Terminal Auditor (the root helper) isn't running, so this can't be checked yet.",
       "full_disk"},
      {json{{"choice", "default"}}, "unknown",
       "Ombrel Terminal Auditor (the root helper) isn't running, so this can't be checked yet.",
       "full_disk"},
      {json("not an object"), "unknown",
       "Ombrel Terminal Auditor (the root helper) isn't running, so this can't be checked yet.",
       "full_disk"},
  };
  for (const auto& c : cases) {
    // Statuses of the wrong shape, such as a bare string, must also produce a complete row and not
    // throw, so they go through the same comparison as the others.
    EXPECT_EQ(p::full_disk_row(c.status), (json{{"id", "full_disk"},
                                                {"title", "Full Disk Access"},
                                                {"status", c.st},
                                                {"text", c.text},
                                                {"open", c.open}}))
        << c.status.dump();
  }
}

// The facts hold the extension list as text, then one flag for Little Snitch and one for LuLu;
// either the text or the flag is enough to give a row. The second argument says whether the Local
// Network row is ok, and it picks between the two wordings.
TEST(FirewallRows, DetectedEitherWayTextByTheLocalRow) {
  EXPECT_TRUE(p::firewall_rows({}, false).empty());
  // Extensions alone detect both, Little Snitch first.
  const p::FirewallFacts both{"x com.objective-see.lulu y\nat.obdev.littlesnitch.ext", false,
                              false};
  const auto blocked = p::firewall_rows(both, false);
  // The extension text names LuLu first, so the order of the rows comes from the function and not
  // from the text.
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0], (json{{"id", "little_snitch"},
                              {"title", "Little Snitch"},
                              {"status", "info"},
                              {"text",
                               "Little Snitch may also be blocking Ombrel Terminal: allow it (and "
                               "processes via Ombrel Terminal) in Little Snitch."},
                              {"open", "little_snitch"}}));
  EXPECT_EQ(blocked[1]["id"], "lulu");
  const auto ok = p::firewall_rows({"", false, true}, true);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0], (json{{"id", "lulu"},
                         {"title", "LuLu"},
                         {"status", "info"},
                         {"text",
                          "LuLu is installed. If a connection fails, check its rules for Ombrel "
                          "Terminal."},
                         {"open", "lulu"}}));
}

// Feeds fixed facts through the whole chain, from candidates and probes to the rows, and checks
// that the Local Network result reaches the firewall texts.
TEST(PermissionChecks, RowsInOrderFromTheSources) {
  // Sources left unset are allowed: with no collector_status and no sandbox_tool their rows are
  // simply absent, which is why the first run gives one network row and two firewall rows.
  p::CheckSources sources;
  sources.net_facts = [] { return on_eth0({entry("192.0.2.30")}); };
  sources.probe = [](const Ipv4&) { return ProbeResult::Answered; };
  sources.firewall = [] { return p::FirewallFacts{"", true, true}; };
  json rows = p::permission_checks(sources, false, "mac");
  ASSERT_EQ(rows.size(), 3u);  // no collector status: no Full Disk Access row
  EXPECT_EQ(rows[0]["status"], "ok");
  EXPECT_EQ(rows[1]["text"],
            "Little Snitch is installed. If a connection fails, check its rules for Ombrel "
            "Terminal.");
  sources.collector_status = [] { return json{{"fda_missing", true}}; };
  sources.probe = [](const Ipv4&) { return ProbeResult::NoAnswer; };
  rows = p::permission_checks(sources, true, "mac");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["text"], "Couldn't test: no device answered.");
  EXPECT_EQ(rows[1]["id"], "full_disk");
  EXPECT_EQ(rows[1]["status"], "missing");
  // The Local Network row is only unknown here, not missing, and that already selects the "may
  // also be blocking" wording. Anything but ok does not need a proven block.
  EXPECT_EQ(rows[2]["text"],
            "Little Snitch may also be blocking Ombrel Terminal: allow it (and processes via "
            "Ombrel Terminal) in Little Snitch.");
  EXPECT_EQ(rows[3]["id"], "lulu");
}

// On Linux the Mac's privacy rows mean nothing: the network isn't looked at, nothing is probed, the
// collector and firewall facts aren't read, and the Sandbox row says whether bubblewrap is there.
TEST(PermissionChecks, LinuxHasOnlyTheSandboxRowAndProbesNothing) {
  // Atomic because probes run on threads of their own, so a probe called by mistake could count
  // from another thread.
  std::atomic<int> asked{0};
  p::CheckSources sources;
  // These four sources return facts that would produce rows on a Mac, so reading them by mistake
  // shows up twice: in the counter and in the compared rows. The sandbox_tool source isn't
  // counted, as it is the one that must be called.
  sources.net_facts = [&] {
    ++asked;
    return on_eth0({entry("192.0.2.30")});
  };
  sources.probe = [&](const Ipv4&) {
    ++asked;
    return ProbeResult::Blocked;
  };
  sources.collector_status = [&] {
    ++asked;
    return json{{"fda_missing", true}};
  };
  sources.firewall = [&] {
    ++asked;
    return p::FirewallFacts{"", true, true};
  };
  sources.sandbox_tool = [] { return true; };
  EXPECT_EQ(p::permission_checks(sources, true, "linux"),
            json::array({{{"id", "sandbox"},
                          {"title", "Sandbox"},
                          {"status", "ok"},
                          {"text", "bubblewrap is installed, so sandbox sessions can start."},
                          {"open", nullptr}}}));
  // Checked after the call has returned, and separately from the rows, because a source could be
  // read and its result thrown away without changing any row.
  EXPECT_EQ(asked.load(), 0);
  sources.sandbox_tool = [] { return false; };
  const json missing = p::permission_checks(sources, false, "linux");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["status"], "missing");
  EXPECT_EQ(missing[0]["text"],
            "Sandbox sessions need bubblewrap, which isn't installed. Install the bubblewrap "
            "package (sudo apt install bubblewrap).");
  EXPECT_EQ(missing[0]["open"], nullptr);
  // On a Mac the Sandbox row, where a source gives one, comes after the privacy rows.
  EXPECT_EQ(p::permission_checks(sources, false, "mac").back()["id"], "sandbox");
}

// The start-up rule on the same rows for each system: a row the person can act on opens the
// panel on both; a new build whose Local Network row can't be tested opens it only on a Mac,
// where the system asks then; a dismissed build never.
TEST(StartupShows, ByTheRowsTheNewBuildAndTheSystem) {
  // Builds rows through the real permission_row, so their keys match what the checks produce. The
  // id also serves as the title and the text is empty, since the cases differ only in id and
  // status.
  const auto rows = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    json out = json::array();
    for (const auto& [id, status] : list) out.push_back(p::permission_row(id, id, status, "", {}));
    return out;
  };
  // The same rows are judged once for each system, so every case carries two expected answers.
  struct Case {
    json checks;
    bool new_build;
    bool dismissed;
    bool linux_shows;
    bool mac_shows;
  };
  // The first case is the only one where the systems differ: an untested Local Network row on a
  // new build. The second shows that the same row on a known build stays quiet on both. A new
  // build by itself opens nothing, as the ok rows and the empty list show.
  const Case cases[] = {
      {rows({{"local_network", "unknown"}}), true, false, false, true},
      {rows({{"local_network", "unknown"}}), false, false, false, false},
      {rows({{"local_network", "ok"}}), true, false, false, false},
      {rows({{"local_network", "ok"}, {"full_disk", "missing"}}), false, false, true, true},
      {rows({{"sandbox", "missing"}}), false, false, true, true},
      {rows({{"sandbox", "ok"}}), true, false, false, false},
      {rows({{"sandbox", "missing"}}), true, true, false, false},
      {rows({}), true, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::startup_shows(c.checks, c.new_build, c.dismissed, "linux"), c.linux_shows)
        << c.checks << " new " << c.new_build << " dismissed " << c.dismissed;
    EXPECT_EQ(p::startup_shows(c.checks, c.new_build, c.dismissed, "mac"), c.mac_shows)
        << c.checks << " new " << c.new_build << " dismissed " << c.dismissed;
  }
}

// Four probes run together (each waits for the other three), a fifth never starts, and one that
// throws counts as no answer.
TEST(ProbeCandidates, AtMostFourAllAtOnceJoinedBeforeTheRows) {
  // Guards running and probed, which four probe threads change at once. The condition variable
  // uses the same mutex, so no thread can miss the fourth arrival.
  std::mutex m;
  std::condition_variable cv;
  // Only goes up. If finished probes were subtracted, one that wakes late could see fewer than
  // four and report a false failure.
  int running = 0;
  std::vector<std::string> probed;
  const std::vector<Ipv4> six = {ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3"),
                                 ip("192.0.2.4"), ip("192.0.2.5"), ip("192.0.2.6")};
  // The time limit turns a hang into a failure. Probes run one after another would each wait 5 s
  // for company, so the first two alone would use up the 10 s.
  auto results = ot::test::within(std::chrono::seconds(10), [&] {
    return p::probe_candidates(six, [&](const Ipv4& a) {
      std::unique_lock lock(m);
      probed.push_back(ot::platform::format_ipv4(a));
      ++running;
      cv.notify_all();
      // Waiting releases the mutex, which is what lets the other probes in to raise the count.
      const bool together =
          cv.wait_for(lock, std::chrono::seconds(5), [&] { return running >= 4; });
      // Blocked appears nowhere in the expected results, so it marks a probe that didn't have
      // three others beside it.
      if (!together) return ProbeResult::Blocked;
      // Thrown with the lock held; unwinding releases it, so the other probes can still finish.
      if (a[3] == 2) throw std::runtime_error("probe died");
      return a[3] == 3 ? ProbeResult::Answered : ProbeResult::NoAnswer;
    });
  });
  ASSERT_TRUE(results);
  // Results stand in the order of the candidates, not in the order the probes ended: .1 has no
  // answer, .2 threw, .3 answered and .4 has no answer.
  EXPECT_EQ(*results, (std::vector<ProbeResult>{ProbeResult::NoAnswer, ProbeResult::NoAnswer,
                                                ProbeResult::Answered, ProbeResult::NoAnswer}));
  std::lock_guard lock(m);
  EXPECT_EQ(probed.size(), 4u);
  for (const auto& a : probed) EXPECT_NE(a, "192.0.2.5");
}

// The length is 12 bytes of DNS header, 30 of name and 4 of type and class, which makes 46. The
// name is four labels, each led by its length (10 + 8 + 5 + 6 bytes), and a closing zero. Type 12
// is PTR and class 1 is IN; the header's single 1 is the question count.
TEST(ProbeQuery, FortySixBytesOfThePtrQuestion) {
  const auto q = p::probe_query();
  const std::vector<std::uint8_t> expected = {0, 0,   0,   0,   0,   1,   0,   0,   0,   0,
                                              0, 0,  // header
                                              9, '_', 's', 'e', 'r', 'v', 'i', 'c', 'e', 's',  //
                                              7, '_', 'd', 'n', 's', '-', 's', 'd',            //
                                              4, '_', 'u', 'd', 'p',                           //
                                              5, 'l', 'o', 'c', 'a', 'l', 0,                   //
                                              0, 12,  0,   1};
  EXPECT_EQ(std::vector<std::uint8_t>(q.begin(), q.end()), expected);
  EXPECT_EQ(q.size(), 46u);
}

TEST(NetFactsReaders, RouteTableLowestMetricDefaultAndItsGateway) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0164A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth1\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "down0\t00000000\t020200C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"  // not up
      "mask0\t00000000\t030200C0\t0003\t0\t0\t1\t000000FF\t0\t0\t0\n"  // not a default
      "broken\tzz\n";
  // eth1 wins with metric 100 over wlan0 with 600. The rows with lower metrics must each fall out
  // first: eth0 has a destination, down0 lacks the up bit in its flags, and mask0 has a mask that
  // isn't zero. The broken last line is skipped without spoiling the rest.
  const auto route = ot::platform::read_default_route(table);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->interface, "eth1");
  ASSERT_TRUE(route->gateway);
  EXPECT_EQ(ot::platform::format_ipv4(*route->gateway), "192.0.2.1");

  const auto direct = ot::platform::read_default_route(
      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->interface, "ppp0");
  EXPECT_FALSE(direct->gateway);
  EXPECT_FALSE(ot::platform::read_default_route(""));
  // Cutting the table at wlan0 leaves the header and eth0's subnet route, so a table with routes
  // but no default gives nothing.
  EXPECT_FALSE(ot::platform::read_default_route(table.substr(0, table.find("wlan0"))));
}

TEST(NetFactsReaders, NeighbourTableEntriesWithTheirFlags) {
  ot::test::TempDir dir;
  ot::test::write_file(dir / "route",
                       "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                       "lo\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n");
  // The flags column is a bit set: 0x2 is complete, 0x0 incomplete, and 0x6 complete and
  // permanent.
  ot::test::write_file(
      dir / "arp",
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.0.2.1        0x1         0x2         02:fc:00:00:00:05     *        eth0\n"
      "192.0.2.9        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.0.2.4        0x1         0x6         02:00:00:00:00:04     *        veth-x\n"
      "192.0.2.400      0x1         0x2         02:00:00:00:00:04     *        eth0\n"
      "short line\n");
  const NetFacts facts = ot::platform::read_net_facts(dir / "route", dir / "arp");
  ASSERT_TRUE(facts.route);
  EXPECT_EQ(facts.route->interface, "lo");
  // The loopback interface carries 127.0.0.1 in any namespace.
  EXPECT_EQ(facts.own_address, ip("127.0.0.1"));
  ASSERT_EQ(facts.neighbours.size(), 3u);
  EXPECT_EQ(facts.neighbours[0].hardware, "02:fc:00:00:00:05");
  EXPECT_TRUE(facts.neighbours[0].complete());
  EXPECT_FALSE(facts.neighbours[1].complete());
  EXPECT_TRUE(facts.neighbours[2].permanent());
  EXPECT_EQ(facts.neighbours[2].interface, "veth-x");

  // Tables that can't be opened give empty facts, not an error, so callers see the same thing as
  // on a machine without a network.
  const NetFacts missing = ot::platform::read_net_facts(dir / "none", dir / "none");
  EXPECT_FALSE(missing.route);
  EXPECT_TRUE(missing.neighbours.empty());
}

TEST(FixtureSources, FactsAndAnswersFromTheFolderNeverTheNetwork) {
  ot::test::TempDir dir;
  ot::test::write_file(dir / "route",
                       "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                       "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n");
  ot::test::write_file(dir / "arp",
                       "IP address HW type Flags HW address Mask Device\n"
                       "192.0.2.7 0x1 0x2 02:00:00:00:00:07 * eth0\n"
                       "192.0.2.8 0x1 0x2 02:00:00:00:00:08 * eth0\n");
  // The file replaces the lookup of the interface's real address, so the facts don't depend on the
  // machine running the test. Its closing newline must not stop the address from parsing.
  ot::test::write_file(dir / "address", "192.0.2.10\n");
  ot::test::write_file(dir / "probes", "192.0.2.8 blocked\n");
  const auto sources = p::fixture_sources(dir.path());
  const NetFacts facts = sources.net_facts();
  EXPECT_EQ(facts.own_address, ip("192.0.2.10"));
  // An address that the probes file doesn't list counts as silent, so a fixture names only the
  // devices that do something else.
  EXPECT_EQ(sources.probe(ip("192.0.2.7")), ProbeResult::NoAnswer);
  EXPECT_EQ(sources.probe(ip("192.0.2.8")), ProbeResult::Blocked);
  // Both neighbours are probed: .7 is silent and .8 is blocked, and blocked outweighs silent, so
  // the first row is missing.
  EXPECT_EQ(p::permission_checks(sources, false, "mac")[0]["status"], "missing");
  EXPECT_TRUE(sources.sandbox_tool());
  // Written after the sources were built and seen by the next call, so the sandbox file is read at
  // call time and not stored at the start.
  ot::test::write_file(dir / "sandbox", "missing\n");
  EXPECT_FALSE(sources.sandbox_tool());

  // Without a folder the facts are empty: no route, so no candidates and nothing to probe.
  const auto none = p::fixture_sources(std::nullopt);
  EXPECT_EQ(p::permission_checks(none, false, "mac")[0]["text"],
            "Couldn't test: no other device found on your network.");
  EXPECT_TRUE(none.sandbox_tool());
}

TEST(BuildId, SizeAndSecondsChangeWithTheFile) {
  ot::test::TempDir dir;
  const auto exe = dir / "ombrel-terminal";
  ot::test::write_file(exe, "12345");
  // The file clock may count from another epoch than the system clock, so the Unix time is
  // converted before it is set on the file.
  const auto when = std::filesystem::file_time_type::clock::from_sys(
      std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  std::filesystem::last_write_time(exe, when);
  EXPECT_EQ(p::build_id(exe), "5-1700000000");
  // Adding 1.5 s gives 1700000001.5, and the id drops the fraction. Two builds of equal size
  // within the same second therefore share an id.
  std::filesystem::last_write_time(exe, when + std::chrono::milliseconds(1500));
  EXPECT_EQ(p::build_id(exe), "5-1700000001");
  ot::test::write_file(exe, "123456");
  // Writing the file moved its modification time. Setting it back leaves the size as the only
  // difference from the first id.
  std::filesystem::last_write_time(exe, when);
  EXPECT_EQ(p::build_id(exe), "6-1700000000");
  // A path that doesn't exist and no path at all both give a usable string, so callers can store
  // and compare the id without handling an error.
  EXPECT_EQ(p::build_id(dir / "gone"), "unknown");
  EXPECT_EQ(p::build_id(std::nullopt), "unknown");
}

}  // namespace
