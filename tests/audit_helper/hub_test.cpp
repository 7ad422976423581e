// The hub's attribution, filters, deduplication, rate limit and redaction, on a table-backed
// process table and a fixed clock.
#include "audit-helper/hub.hpp"

#include "audit-helper/packet_build.hpp"

#include <gtest/gtest.h>

namespace ot::audit_helper {
namespace {

using nlohmann::json;

// Feeds hand-made file, security, fork and packet messages to a Hub and checks the JSON lines it
// appends to a vector. The fixture owns a fake process table and a clock value, and a hub made by
// it refers to both, so the processes the hub looks up are the ones a test put in the table. Event
// times are given separately from that clock. A hub remembers processes, recent events and counts
// between calls, so within a test the order and the timestamps of the events decide the result.
constexpr std::uint32_t kUser = 501;
constexpr std::uint32_t kApp = 100;  // a running ombrel-terminal

class HubTest : public ::testing::Test {
 protected:
  // The first number of an entry is the parent's pid: the application hangs off pid 1, and pid 1
  // has parent 0, which ends an ancestor walk.
  HubTest() {
    table_.set(kApp,
               {"/opt/Ombrel/ombrel-terminal", {1, kUser, kUser, "ombrel-terminal", 0, false}});
    table_.set(1, {"/sbin/init", {0, 0, 0, "init", 0, false}});
  }

  // Passing nullopt gives the hub a default UserEntry rather than leaving the option unset. The
  // hub gets a pointer to table_ and a closure over this, so it must not outlive the fixture.
  Hub make_hub(std::optional<platform::UserEntry> user = platform::UserEntry{"ann", "/Users/ann"}) {
    HubOptions o;
    o.served_uid = kUser;
    o.processes = &table_;
    o.now_ms = [this] { return now_; };
    o.user = user ? user : platform::UserEntry{};
    return Hub(o);
  }

  // One uid fills both uid fields and one ppid both parent fields, so no record made here has them
  // differ.
  static ProcessRecord rec(std::uint32_t pid, std::uint32_t ppid, std::string exe,
                           std::uint32_t uid = kUser) {
    return ProcessRecord{pid, uid, uid, ppid, ppid, std::move(exe), 0};
  }
  static EsEvent file(ProcessRecord p, std::string kind, std::string path,
                      std::optional<std::string> path2 = {}, std::int64_t ts = 1000) {
    return EsEvent{FileEvent{std::move(p), std::move(kind), std::move(path), std::move(path2)}, ts};
  }
  static EsEvent sec(ProcessRecord p, std::string ev, SecSubject subject = {},
                     std::optional<ProcessRecord> target = {}, std::int64_t ts = 1000,
                     json detail = json::object()) {
    return EsEvent{SecEvent{std::move(p), std::move(ev), std::move(target), std::move(detail),
                            std::move(subject)},
                   ts};
  }
  // The vector is new on each call, so its size counts the lines of this event alone, while the
  // hub keeps what it learned from earlier ones.
  static std::vector<std::string> lines(Hub& hub, const EsEvent& e) {
    std::vector<std::string> out;
    hub.handle(HubMessage(e), out);
    return out;
  }

  platform::FakeProcessTable table_;
  // In milliseconds. File and security events default to time 1000 instead; packets, the 7004 fork
  // and the sweeps use this value.
  std::int64_t now_ = 1'000'000;
};

// Each case has a pid of its own, so what the one shared hub remembers about a process can't
// decide the next case. With two paths the event is dropped only when both are in excluded
// folders.
TEST_F(HubTest, FileEventsOnlyFromProgramsUnderTheApplication) {
  Hub hub = make_hub();
  struct Case {
    const char* name;
    ProcessRecord process;
    std::string path;
    std::optional<std::string> path2;
    bool kept;
  } cases[] = {
      {"cat under the app", rec(200, kApp, "/bin/cat"), "/home/ann/a", {}, true},
      {"the app itself", rec(kApp, 1, "/opt/Ombrel/ombrel-terminal"), "/home/ann/a", {}, false},
      {"ombrel-vm under it", rec(201, kApp, "/opt/Ombrel/ombrel-vm"), "/home/ann/a", {}, false},
      {"outside the app", rec(202, 1, "/bin/cat"), "/home/ann/a", {}, false},
      {"another user", rec(203, kApp, "/bin/cat", 502), "/home/ann/a", {}, false},
      {"excluded folder", rec(204, kApp, "/bin/cat"), "/dev/null", {}, false},
      {"one usable path", rec(205, kApp, "/bin/cat"), "/private/var/folders/x/a", "/Users/u/b",
       true},
      {"both excluded", rec(206, kApp, "/bin/cat"), "/dev/a", "/dev/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines(hub, file(c.process, "rename", c.path, c.path2)).size(), c.kept ? 1u : 0u)
        << c.name;
  }
}

TEST_F(HubTest, AncestorWalkReachesTheApplicationThroughTheProcessTable) {
  // The chain is 301, then 300, then the application at 100, so the walk has to pass an
  // intermediate shell before it finds the application.
  table_.set(300, {"/bin/bash", {kApp, kUser, kUser, "bash", 0, false}});
  table_.set(301, {"/bin/sh", {300, kUser, kUser, "sh", 0, false}});
  Hub hub = make_hub();
  EXPECT_TRUE(hub.process_info(301).under_app);
  // The application doesn't count as under itself, which is why its own file events are dropped;
  // is_app tells the two apart.
  EXPECT_FALSE(hub.process_info(kApp).under_app);
  EXPECT_TRUE(hub.process_info(kApp).is_app);
  // A fork under a known process is attributed from the cache, without the table.
  std::vector<std::string> out;
  // 302 isn't in the table, but the process_info call above left its parent 301 in the cache.
  hub.handle(HubMessage(EsEvent{ForkEvent{rec(302, 301, "/bin/sh")}, 5}), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(lines(hub, file(rec(302, 301, "/usr/bin/vim"), "write", "/home/ann/x")).size(), 1u);
}

TEST_F(HubTest, FileDeduplicationWindow) {
  Hub hub = make_hub();
  const auto p = rec(200, kApp, "/bin/cat");
  // The window is 5000 ms: 14999 is 4999 ms after the first write and is dropped, 15000 is exactly
  // 5000 ms after it and passes. The dropped event doesn't extend the window, or 15000 would be 1
  // ms after it. A read at the same moment passes because the kind differs.
  EXPECT_EQ(lines(hub, file(p, "write", "/home/ann/f", {}, 10000)).size(), 1u);
  EXPECT_EQ(lines(hub, file(p, "write", "/home/ann/f", {}, 14999)).size(), 0u);
  EXPECT_EQ(lines(hub, file(p, "write", "/home/ann/f", {}, 15000)).size(), 1u);
  EXPECT_EQ(lines(hub, file(p, "read", "/home/ann/f", {}, 15000)).size(), 1u);
}

TEST_F(HubTest, SecuritySubjects) {
  Hub hub = make_hub();
  const auto root = rec(400, 1, "/usr/sbin/loginwindow", 0);
  const auto other = rec(401, 1, "/bin/x", 777);
  // The actor is root and outside the application, so the subject decides: a login counts when it
  // names the served user, a launch item when its uid is 0 but not when it is 777.
  EXPECT_EQ(lines(hub, sec(root, "login_login", std::vector<std::string>{"bob"})).size(), 0u);
  EXPECT_EQ(lines(hub, sec(root, "login_login", std::vector<std::string>{"ann"})).size(), 1u);
  EXPECT_EQ(lines(hub, sec(root, "btm_launch_item_add", std::uint32_t{0})).size(), 1u);
  EXPECT_EQ(lines(hub, sec(root, "btm_launch_item_add", std::uint32_t{777})).size(), 0u);
  // With no subject, the acting process is what remains to judge by, and uid 777 is neither root
  // nor the served user.
  EXPECT_EQ(lines(hub, sec(other, "kextload")).size(), 0u);
  // This hub knows no user name, so a login has nothing to match.
  Hub nameless = make_hub(std::nullopt);
  EXPECT_EQ(lines(nameless, sec(root, "login_login", std::vector<std::string>{""})).size(), 0u);
}

TEST_F(HubTest, RateLimitPerProcessAndName) {
  Hub hub = make_hub();
  const auto p = rec(200, kApp, "/bin/x");
  int passed = 0;
  // Times run from 1000 to 1020 and the 21st event is refused. 61000 is 60000 ms after the first
  // event, still inside the window; 61001 is past it, so a place is free again.
  for (int i = 0; i < 21; ++i) passed += lines(hub, sec(p, "tcc_modify", {}, {}, 1000 + i)).size();
  EXPECT_EQ(passed, 20);
  EXPECT_EQ(lines(hub, sec(p, "tcc_modify", {}, {}, 61000)).size(), 0u);
  EXPECT_EQ(lines(hub, sec(p, "tcc_modify", {}, {}, 61001)).size(), 1u);
}

TEST_F(HubTest, PrivilegeEventsAndMarkers) {
  Hub hub = make_hub();
  const auto actor = rec(200, kApp, "/bin/kill");
  // The target's parent is pid 1, so it lies outside the application and the signal is worth a
  // line.
  auto out = lines(hub, sec(actor, "signal", {}, rec(900, 1, "/bin/sleep")));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::parse(out[0])["detail"]["target_under_ombrel"], false);
  // A signal within the application's own tree, one without a target and a process taking its own
  // task port cross no boundary and write nothing.
  EXPECT_TRUE(lines(hub, sec(actor, "signal", {}, rec(901, kApp, "/bin/sleep"))).empty());
  EXPECT_TRUE(lines(hub, sec(actor, "signal")).empty());
  EXPECT_TRUE(lines(hub, sec(actor, "get_task", {}, actor)).empty());
  // sudo and kextload need no target. The marker about a target must then be absent, not false.
  out = lines(hub, sec(actor, "sudo"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(json::parse(out[0])["detail"].contains("target_under_ombrel"));
  out = lines(hub, sec(actor, "kextload"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::parse(out[0])["detail"]["under_ombrel"], true);
}

TEST_F(HubTest, OtherUsersHomesAreRedactedInSecurityLines) {
  Hub hub = make_hub();
  // The last value holds two homes, the second ended by a colon instead of a slash, so redaction
  // has to go on after the first match and stop where the name ends.
  json detail = {{"statfs.f_mntonname", "/Users/x/Volumes"},
                 {"a", "/Users/Shared/x"},
                 {"b", "/Users/ann/y"},
                 {"c", "/Users/x/1 and /Users/y:2"}};
  auto out = lines(hub, sec(rec(200, kApp, "/sbin/mount"), "mount", {}, {}, 1000, detail));
  ASSERT_EQ(out.size(), 1u);
  const json d = json::parse(out[0])["detail"];
  EXPECT_EQ(d["statfs.f_mntonname"], "/Users/(another user)/Volumes");
  EXPECT_EQ(d["a"], "/Users/Shared/x");
  EXPECT_EQ(d["b"], "/Users/ann/y");
  EXPECT_EQ(d["c"], "/Users/(another user)/1 and /Users/(another user):2");
}

// A packet whose process has already ended (the process table no longer has it) is still the
// served user's when the capture brought the uid the kernel gave with its socket; without it,
// or with another uid, it is nobody's.
TEST_F(HubTest, PacketOwnersUidFromTheCapture) {
  const auto dns_query = [](std::int32_t pid) {
    // The source port is 40000 plus the pid, such as 47001, so the cases don't share a flow.
    const auto ip =
        packet_build::ipv4({192, 168, 1, 20}, {192, 168, 1, 1}, 17,
                           packet_build::udp(40000 + pid, 53, packet_build::Bytes(20, 0)));
    return packet_build::pktap(true, pid, "getent", ip);
  };
  struct Case {
    std::int32_t pid;
    std::optional<std::pair<std::int32_t, std::uint32_t>> owner;
    bool served;
  };
  const Case cases[] = {{7001, std::nullopt, false},
                        {7002, std::pair{7002, kUser}, true},
                        {7003, std::pair{7003, kUser + 1}, false},
                        {7004, std::pair{7004, kUser}, true}};
  auto hub = make_hub();
  // 7004 was forked by a root shell; it switched to the user before the socket's use, and its
  // exec event hasn't come yet.
  const auto fork = EsEvent{ForkEvent{rec(7004, 1, "/bin/sh", 0)}, now_};
  // A root process outside the application writes no line, but the fork tells the hub that 7004
  // has uid 0. The uid brought with the packet has to win over that.
  ASSERT_TRUE(lines(hub, fork).empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    std::vector<std::string> out;
    hub.handle(HubMessage(PacketMessage{now_, dns_query(c.pid), c.owner}), out);
    ASSERT_EQ(out.size(), c.served ? 1u : 0u);
    if (c.served) {
      const json line = json::parse(out[0]);
      EXPECT_EQ(line["t"], "flow_open");
      EXPECT_EQ(line["pid"], c.pid);
      EXPECT_EQ(line["comm"], "getent");
    }
  }
}

TEST_F(HubTest, SweepsDropExpiredEntries) {
  table_.set(500, {"/bin/sh", {1, kUser, kUser, "sh", 0, false}});
  Hub hub = make_hub();
  hub.process_info(500);
  EXPECT_EQ(hub.proc_info_cache_size(), 1u);
  // Hides the fixture's helper of the same name; sweep appends here and the test ignores it.
  std::vector<std::string> lines;
  // The entry was made at now_ and lives 60000 ms: one millisecond less keeps it, the full time
  // drops it.
  hub.sweep(now_ + 59999, lines);
  EXPECT_EQ(hub.proc_info_cache_size(), 1u);
  hub.sweep(now_ + 60000, lines);
  EXPECT_EQ(hub.proc_info_cache_size(), 0u);
  // The cache is empty by now, so this answer comes from a new look at the table, which still has
  // 500.
  EXPECT_TRUE(hub.is_served_user_process(500, now_));
  EXPECT_FALSE(hub.is_served_user_process(0, now_));
}

}  // namespace
}  // namespace ot::audit_helper
