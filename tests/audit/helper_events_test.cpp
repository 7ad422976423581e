// The audit helper's event lines applied to a real audit.db: sequences of lines against the rows
// they leave and the collector's working tables (live processes, precise flows, deferred lines,
// host requests).
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/audit_store.hpp"
#include "audit/audit_test_support.hpp"
#include "audit/helper_events.hpp"
#include "support/test_support.hpp"

namespace ot::audit {
namespace {

using nlohmann::json;

// Helper lines, built as JSON, are applied one at a time to a real database in a temporary folder,
// then compared with the rows they leave and with the collector's in-memory tables. The fixture
// owns the database, the collector, two terminals and a fixed context that every line is applied
// with. Order matters: a process has to be recorded by a fork or exec before its flows and file
// events can be attached to it, and a line that comes too early is kept in a pending list. The
// last tests cover the bound of that list and the strict reading of JSON members.
struct EventsFixture {
  // Members are destroyed in reverse order, so the collector goes before the feeds and the
  // database it was built on, and the folder goes last.
  test::TempDir dir;
  std::shared_ptr<Audit> audit;
  AuditFeeds feeds;
  std::unique_ptr<AuditCollector> collector;
  LabelTable labels;
  // Each entry is the terminal's id, its window name and the pid of its shell; lines are placed in
  // a terminal by following parents up to 100 or 200.
  std::vector<TerminalChild> terms = {{7, "main", 100}, {8, "side", 200}};
  // The first value is the time in milliseconds at which lines are applied, apart from the "ts"
  // they carry. It comes back as since_ms and last_precise_ms, and expiries count from it: 50,000
  // + 15,000 = 65,000.
  HelperEventContext context{50'000, static_cast<std::uint32_t>(getuid()), "/home/me",
                             "/home/me/.local/share/ombrel"};

  EventsFixture() {
    auto opened = open_audit_db((dir / "audit.db").string(), 1000);
    EXPECT_TRUE(opened);
    audit = std::make_shared<Audit>((dir / "audit.db").string(), std::move(opened->db), "");
    collector = std::make_unique<AuditCollector>(*audit, feeds);
    // Terminal 8 gets no entry, so its rows keep their window name but have no session or terminal
    // label and a sandbox of 0.
    labels[7] = TerminalLabel{"work", "build", true};
  }
  // The connection's lock is held for this one call, so a test can query rows between lines. True
  // means the line changed something; a deferred, ignored or malformed line gives false.
  bool apply(const json& line) {
    auto db = audit->connection()->lock();
    return apply_helper_event(*collector, *db, line, terms, labels, context);
  }
  // Applies each line in order and answers their results.
  std::vector<bool> apply_all(const std::vector<json>& lines) {
    std::vector<bool> out;
    for (const auto& line : lines) out.push_back(apply(line));
    return out;
  }
  std::vector<std::string> rows(const std::string& sql) { return test::query_rows(*audit, sql); }
  // Closing the queue first gives the loop an end: receive answers nothing once the closed queue
  // is drained. Call it after the lines whose requests are being checked.
  std::vector<HostRequest> host_requests() {
    feeds.host_requests->close();
    std::vector<HostRequest> out;
    while (auto r = feeds.host_requests->receive()) out.push_back(std::move(*r));
    return out;
  }
};

// "ts" is when the event happened and becomes first_seen; "start" is when the process began and
// becomes started, so tests give them different values.
json fork_line(std::int64_t pid, std::int64_t ppid, std::int64_t ts, std::int64_t start) {
  return {{"t", "fork"}, {"pid", pid},     {"ppid", ppid},
          {"ts", ts},    {"start", start}, {"exe", "/bin/bash"}};
}

// The parent is 100 and the program curl whatever the pid and arguments are, which is why a row
// whose command line is "make" is still named curl.
json exec_line(std::int64_t pid, std::int64_t ts, std::int64_t start, json argv) {
  return {{"t", "exec"},
          {"pid", pid},
          {"ppid", 100},
          {"ts", ts},
          {"start", start},
          {"exe", "/usr/bin/curl"},
          {"argv", std::move(argv)},
          {"cwd", "/src"}};
}

json flow(const char* t, std::int64_t pid, std::int64_t ts, const char* rip = "93.184.216.34") {
  return {{"t", t},         {"pid", pid}, {"ts", ts},
          {"proto", "tcp"}, {"fam", 4},   {"lip", "10.0.0.2"},
          {"lport", 40000}, {"rip", rip}, {"rport", 443}};
}

TEST(HelperEvents, ProcessLinesFollowTheTerminalTree) {
  EventsFixture f;
  EXPECT_EQ(f.apply_all({
                fork_line(101, 100, 1000, 990),  // parent is terminal 7's shell
                exec_line(101, 1100, 990, {"curl", "-u", "me:hunter2", "https://example.com", 5}),
                fork_line(102, 101, 1200, 1195),  // child of a recorded process
                fork_line(103, 200, 1300, 1299),  // terminal 8: no labels
                fork_line(900, 1, 1400, 1400),    // outside every terminal
                [] {
                  auto outside = exec_line(901, 1500, 1500, {"ls"});
                  // With parent 1 and no recorded ancestor the process is outside both terminals,
                  // so no row is written.
                  outside["ppid"] = 1;
                  return outside;
                }(),
                {{"t", "fork"}, {"pid", 104}, {"ppid", 1}, {"oppid", 101}, {"ts", 1600}},
            }),
            (std::vector<bool>{true, true, true, true, false, false, true}));
  // The exec of 101 updates the row its fork made: name, program, folder and last_seen (1100)
  // change, while started (990) and first_seen (1000) stay.
  EXPECT_EQ(f.rows("SELECT pid, ppid, started, pty_id, window, session, terminal, sandbox, name, "
                   "exe, cwd, is_shell, first_seen, last_seen, precise FROM processes ORDER BY id"),
            (std::vector<std::string>{
                "101|100|990|7|main|work|build|1|curl|/usr/bin/curl|/src|0|1000|1100|1",
                "102|101|1195|7|main|work|build|1|bash|/bin/bash|-|0|1200|1200|1",
                "103|200|1299|8|side|-|-|0|bash|/bin/bash|-|0|1300|1300|1",
                // No start: the line's time; found through its parent at creation.
                "104|1|1600|7|main|work|build|1|||-|0|1600|1600|1",
            }));
  // The arguments hold a password and a number that is not a string: the host has to survive in
  // the stored text and the password must not.
  const auto cmdlines = f.rows("SELECT cmdline FROM processes ORDER BY id");
  ASSERT_EQ(cmdlines.size(), 4u);
  EXPECT_NE(cmdlines[0].find("example.com"), std::string::npos);
  EXPECT_EQ(cmdlines[0].find("hunter2"), std::string::npos) << cmdlines[0];
  EXPECT_EQ(cmdlines[1], cmdlines[0]);  // a child starts with its parent's command line
  EXPECT_EQ(cmdlines[2], "");
  const auto& curl = f.collector->live_processes.at(101);
  EXPECT_EQ(curl.hosts, (std::vector<std::string>{"example.com"}));
  // The table keeps the start in microseconds, so the line's 990 ms becomes 990,000.
  EXPECT_EQ(curl.start_us, 990'000);
  EXPECT_TRUE(curl.precise);
  EXPECT_EQ(curl.last_precise_ms, 50'000);
  // The child made no exec of its own; it takes over its parent's hosts along with the command
  // line.
  EXPECT_EQ(f.collector->live_processes.at(102).hosts, curl.hosts);
  EXPECT_TRUE(f.collector->pending_helper_events.empty());  // exec and fork are never deferred

  // The recorded start within 2 ms keeps the row; 3 ms away the pid is another process.
  EXPECT_TRUE(f.apply(exec_line(102, 2000, 1197, {"make"})));
  EXPECT_TRUE(f.apply(exec_line(103, 2100, 1296, {"make", "-j4"})));
  // 1197 is 2 ms from 1195, so process 102 keeps its row and its recorded start. 1296 is 3 ms from
  // 1299, so the old row of 103 is ended at the new line's time, 2100, with last_seen left at
  // 1300, and a second row begins.
  EXPECT_EQ(f.rows("SELECT pid, started, name, cmdline, last_seen, exited FROM processes "
                   "WHERE pid IN (102, 103) ORDER BY id"),
            (std::vector<std::string>{
                "102|1195|curl|make|2000|-",
                "103|1299|bash||1300|2100",
                "103|1296|curl|make -j4|2100|-",
            }));

  // Exits: a code, a signal (negated), neither; an unknown pid and bad pids change nothing.
  EXPECT_EQ(f.apply_all({
                {{"t", "exit"}, {"pid", 101}, {"ts", 3000}, {"code", 0}},
                {{"t", "exit"}, {"pid", 102}, {"ts", 3001}, {"signal", 9}},
                {{"t", "exit"}, {"pid", 103}, {"ts", 3002}},
                {{"t", "exit"}, {"pid", 555}, {"ts", 3003}, {"code", 1}},
                {{"t", "exit"}, {"pid", 0}, {"ts", 3004}},
                {{"t", "fork"}, {"pid", 4294967296LL}, {"ppid", 100}},
                {{"t", "fork"}, {"pid", "105"}, {"ppid", 100}},
                {{"t", "spawn"}, {"pid", 106}, {"ppid", 100}},
            }),
            (std::vector<bool>{true, true, true, false, false, false, false, false}));
  // AND binds tighter than OR, so both rows of 103 are selected even though neither has an exit
  // status. The exit at 3002 lands on the newer row; the replaced one keeps 2100.
  EXPECT_EQ(f.rows("SELECT pid, exited, last_seen, exit_status FROM processes "
                   "WHERE pid IN (101, 102, 103) AND exit_status IS NOT NULL OR pid = 103 "
                   "ORDER BY id"),
            (std::vector<std::string>{"101|3000|3000|0", "102|3001|3001|-9", "103|2100|1300|-",
                                      "103|3002|3002|-"}));
  EXPECT_EQ(f.collector->live_processes.size(), 1u);  // 104
  // Pids 101, 102 and 104 have one row and 103 has two; exits remove processes from the live table
  // but delete no rows.
  EXPECT_EQ(f.rows("SELECT count(*) FROM processes"), (std::vector<std::string>{"5"}));
}

TEST(HelperEvents, FlowsOpenTakeOverNameAndClose) {
  EventsFixture f;
  ASSERT_TRUE(f.apply(fork_line(101, 100, 1000, 1000)));
  ASSERT_TRUE(f.apply(exec_line(101, 1001, 1000, {"curl", "https://example.com"})));

  // Bytes before the open wait; a flow of a process not known yet waits too.
  EXPECT_FALSE(f.apply(flow("flow_bytes", 101, 1100)));
  EXPECT_FALSE(f.apply(flow("flow_open", 300, 1100)));
  EXPECT_EQ(f.collector->pending_helper_events.size(), 2u);
  // Waiting is timed from the context's clock, not from the line's own 1100.
  EXPECT_EQ(f.collector->pending_helper_events[0].since_ms, 50'000);

  auto open = flow("flow_open", 101, 1200);
  EXPECT_TRUE(f.apply(open));
  EXPECT_FALSE(f.apply(open));  // still open: the repeat is ignored
  auto with_host = flow("flow_open", 101, 1210, "2001:db8::1");
  with_host["fam"] = 6;
  with_host["lport"] = 40001;
  with_host["dir"] = "in";
  with_host["host"] = "api.example.com";
  with_host["host_src"] = "dns";
  EXPECT_TRUE(f.apply(with_host));
  // The family is stored as 2 for a line's 4 and as 30 for its 6. Without "dir" the direction is
  // "out".
  EXPECT_EQ(f.rows("SELECT proc_id, pid, process, pty_id, window, session, terminal, sandbox, "
                   "proto, family, local_ip, local_port, remote_ip, remote_port, direction, "
                   "state, host, host_source, first_seen, last_seen, precise FROM connections "
                   "ORDER BY id"),
            (std::vector<std::string>{
                "1|101|curl|7|main|work|build|1|tcp|2|10.0.0.2|40000|93.184.216.34|443|out|"
                "OPEN|-|-|1200|1200|1",
                "1|101|curl|7|main|work|build|1|tcp|30|10.0.0.2|40001|2001:db8::1|443|in|"
                "OPEN|api.example.com|dns|1210|1210|1",
            }));
  const auto requests = f.host_requests();
  ASSERT_EQ(requests.size(), 1u);  // only the flow without a host
  EXPECT_EQ(requests[0].row_id, 1);
  // The flow line names no host, so the request carries the hosts found in the process's command
  // line as candidates for row 1.
  EXPECT_EQ(requests[0].hosts, (std::vector<std::string>{"example.com"}));

  // Server names win over DNS answers whichever comes first; another written form of the
  // address does not match.
  auto sni = flow("sni", 101, 1300);
  sni["name"] = "www.example.com";
  json dns = {{"t", "dns"},
              {"pid", 101},
              {"name", "example.com"},
              {"addrs", {"93.184.216.34", "2001:0db8::1", 7}}};
  EXPECT_TRUE(f.apply(dns));
  EXPECT_EQ(f.rows("SELECT host, host_source FROM connections ORDER BY id"),
            (std::vector<std::string>{"example.com|dns", "api.example.com|dns"}));
  EXPECT_TRUE(f.apply(sni));
  // The same DNS answer now changes nothing, because row 1 already has a server name, which ranks
  // higher.
  EXPECT_FALSE(f.apply(dns));
  EXPECT_EQ(f.rows("SELECT host, host_source FROM connections ORDER BY id"),
            (std::vector<std::string>{"www.example.com|sni", "api.example.com|dns"}));

  // Byte counts add up on the process; closes map their reason to a state.
  auto bytes = flow("flow_bytes", 101, 1400);
  bytes["in"] = 500;
  bytes["out"] = 40;
  EXPECT_TRUE(f.apply(bytes));
  EXPECT_EQ(f.rows("SELECT bytes_in, bytes_out, last_seen FROM connections WHERE id = 1"),
            (std::vector<std::string>{"500|40|1400"}));
  EXPECT_EQ(f.rows("SELECT bytes_in, bytes_out FROM processes WHERE pid = 101"),
            (std::vector<std::string>{"500|40"}));
  // The null entry stands for a close line without "why", which ends as CLOSED just like a reason
  // that has no state of its own.
  for (const auto& [why, state] : std::vector<std::pair<json, std::string>>{{"idle", "IDLE"},
                                                                            {"rst", "RESET"},
                                                                            {"fin", "CLOSED"},
                                                                            {"evicted", "CLOSED"},
                                                                            {nullptr, "CLOSED"}}) {
    SCOPED_TRACE(why.dump());
    auto o = flow("flow_open", 101, 2000, "198.51.100.9");
    ASSERT_TRUE(f.apply(o));  // a closed flow opens anew
    auto close = flow("flow_close", 101, 2100, "198.51.100.9");
    if (!why.is_null()) close["why"] = why;
    // "out" is left out on purpose: the stored bytes_out must stay null rather than become 0.
    close["in"] = 7;
    EXPECT_TRUE(f.apply(close));
    EXPECT_EQ(f.rows("SELECT state, closed, last_seen, bytes_in, bytes_out FROM connections "
                     "ORDER BY id DESC LIMIT 1"),
              (std::vector<std::string>{state + "|2100|2100|7|-"}));
    // A closed flow keeps its entry, marked closed, until 65,000; the next round's open finds that
    // mark and starts a new row instead of being ignored as a repeat.
    const auto& entry = f.collector->precise_flows.at({101, "tcp|40000|198.51.100.9|443"});
    EXPECT_TRUE(entry.closed);
    EXPECT_EQ(entry.expiry_ms, 65'000);
  }
  // 500 from the first flow plus 7 from each of the five closes: 500 + 5 * 7 = 535.
  EXPECT_EQ(f.rows("SELECT bytes_in FROM processes WHERE pid = 101"),
            (std::vector<std::string>{"535"}));

  // The process's exit closes its open rows and lets its flows expire without closing them.
  EXPECT_TRUE(f.apply({{"t", "exit"}, {"pid", 101}, {"ts", 3000}, {"code", 0}}));
  EXPECT_EQ(f.rows("SELECT id, closed, state FROM connections WHERE id <= 2 ORDER BY id"),
            (std::vector<std::string>{"1|3000|OPEN", "2|3000|OPEN"}));
  // The rows got their closing time from the process exit, but no close line came for this flow,
  // so its state stays OPEN and its entry is not marked closed, though it is due to expire at the
  // same 65,000.
  const auto& first = f.collector->precise_flows.at({101, "tcp|40000|93.184.216.34|443"});
  EXPECT_FALSE(first.closed);
  EXPECT_EQ(first.expiry_ms, 65'000);
}

TEST(HelperEvents, FlowOpenTakesOverTheDefaultCollectorsRow) {
  EventsFixture f;
  ASSERT_TRUE(f.apply(fork_line(101, 100, 1000, 1000)));
  {
    // The block ends the lock before apply takes it again below.
    auto db = f.audit->connection()->lock();
    ASSERT_TRUE(
        db->exec("INSERT INTO connections(id, proc_id, pid, proto, family, local_port, remote_ip, "
                 "remote_port, direction, state, host, host_source, first_seen, last_seen) "
                 "VALUES(9, 1, 101, 'tcp', 4, 40000, '93.184.216.34', 443, 'out', 'ESTABLISHED', "
                 "'old.example', 'cmdline', 1500, 1500)"));
  }
  LiveConnection seen;
  seen.row_id = 9;
  // The key holds the process start in microseconds, so 1,000,000 matches the fork's 1000 ms; this
  // entry ties the flow to row 9.
  f.collector->live_connections[{1'000'000, 101, "tcp|40000|93.184.216.34|443"}] = seen;
  // A second socket of the same process that no flow line mentions; it has to outlive the takeover
  // below.
  f.collector->live_connections[{1'000'000, 101, "udp|5353||0"}] = seen;
  EXPECT_TRUE(f.apply(flow("flow_open", 101, 1200)));
  // No second row appears: row 9 becomes precise and its first_seen moves back from 1500 to 1200,
  // while the state and host it already had are kept.
  EXPECT_EQ(f.rows("SELECT id, precise, first_seen, state, host, host_source FROM connections"),
            (std::vector<std::string>{"9|1|1200|ESTABLISHED|old.example|cmdline"}));
  EXPECT_EQ(f.collector->live_connections.size(), 1u);
  EXPECT_EQ(f.collector->precise_flows.at({101, "tcp|40000|93.184.216.34|443"}).row_id, 9);
  // The row already names a host, so none has to be looked up.
  EXPECT_TRUE(f.host_requests().empty());

  // A pid reused under a new start drops the old process's live sockets too.
  EXPECT_TRUE(f.apply(exec_line(101, 2000, 1900, {"ls"})));
  // Start 1900 is far from 1000, so pid 101 is now another process and the remaining entry under
  // the old start goes.
  EXPECT_TRUE(f.collector->live_connections.empty());
}

TEST(HelperEvents, SecurityAndFileRowsNameTheirTerminal) {
  EventsFixture f;
  ASSERT_TRUE(f.apply(fork_line(101, 100, 1000, 1000)));
  const json sudo_ok = {
      {"success", true}, {"command", "mysql -u root --password=hunter2"}, {"to", "root"}};
  // Unlike flows and file events, security events of unknown processes are not held back. Pid 300
  // is placed in terminal 8 through its parent 200, and 400 is recorded with no terminal at all.
  EXPECT_EQ(f.apply_all({
                {{"t", "sec"},
                 {"pid", 101},
                 {"ts", 2000},
                 {"ev", "sudo"},
                 {"exe", "/usr/bin/sudo"},
                 {"detail", sudo_ok}},
                {{"t", "sec"},
                 {"pid", 300},
                 {"ppid", 200},
                 {"ts", 2001},
                 {"ev", "su"},
                 {"exe", "/usr/bin/su"},
                 {"detail", {{"success", true}, {"to", "bob"}}}},
                {{"t", "sec"},
                 {"pid", 400},
                 {"ppid", 1},
                 {"ts", 2002},
                 {"ev", "su"},
                 {"exe", "/usr/bin/su"}},
                {{"t", "sec"}, {"pid", 401}, {"ts", 2003}},  // no event name
            }),
            (std::vector<bool>{true, true, true, false}));
  // A known process is shown under its recorded name, bash, though the event's program is sudo;
  // for an unknown one the name comes from the program's path. Scope is "ombrel" inside a terminal
  // and "system" outside.
  EXPECT_EQ(f.rows("SELECT event, category, severity, proc_id, pid, process, exe, pty_id, window, "
                   "session, terminal, sandbox, scope FROM security ORDER BY id"),
            (std::vector<std::string>{
                "sudo|Privilege|medium|1|101|bash|/usr/bin/sudo|7|main|work|build|1|ombrel",
                "su|Privilege|medium|-|300|su|/usr/bin/su|8|side|-|-|0|ombrel",
                "su|Privilege|high|-|400|su|/usr/bin/su|-|-|-|-|0|system",
            }));
  // The command goes into the stored text, so the password has to be masked in both the summary
  // and the detail.
  const auto stored = f.rows("SELECT summary, detail FROM security WHERE event = 'sudo'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].find("hunter2"), std::string::npos) << stored[0];
  EXPECT_NE(stored[0].find("mysql"), std::string::npos) << stored[0];

  // Files: the read policy, the sensitive reason (of either path), and a process not known
  // yet kept back.
  const auto file = [](std::int64_t pid, const char* kind, const char* path) {
    // Parent 1 leads to no terminal, so the row can get its terminal only from the recorded
    // process.
    return json{{"t", "file"},           {"pid", pid},   {"ppid", 1},   {"ts", 3000},
                {"exe", "/usr/bin/cat"}, {"kind", kind}, {"path", path}};
  };
  auto renamed = file(101, "rename", "/tmp/a");
  renamed["path2"] = "/home/me/.ssh/config";
  // The plain read is dropped by the starting policy while the write to the same path is kept. The
  // rename counts as sensitive through its second path. An empty path gives no row, and pid 555
  // has to wait.
  EXPECT_EQ(f.apply_all({
                file(101, "read", "/home/me/.ssh/id_ed25519"),
                file(101, "read", "/tmp/notes.txt"),
                file(101, "write", "/tmp/notes.txt"),
                renamed,
                file(101, "read", ""),
                file(555, "write", "/tmp/x"),
            }),
            (std::vector<bool>{true, false, true, true, false, false}));
  EXPECT_EQ(f.rows("SELECT proc_id, pid, process, exe, pty_id, window, kind, path, path2, "
                   "sensitive FROM files ORDER BY id"),
            (std::vector<std::string>{
                "1|101|bash|/usr/bin/cat|7|main|read|/home/me/.ssh/id_ed25519|-|secret",
                "1|101|bash|/usr/bin/cat|7|main|write|/tmp/notes.txt|-|-",
                "1|101|bash|/usr/bin/cat|7|main|rename|/tmp/a|/home/me/.ssh/config|secret",
            }));
  // Just the line of the unknown process waits; the dropped read and the empty path are not
  // retried.
  ASSERT_EQ(f.collector->pending_helper_events.size(), 1u);
  EXPECT_EQ(f.collector->pending_helper_events[0].line["pid"], 555);

  // The policy is read from the collector for each line, so a change applies to the next one:
  // "all" lets the ordinary read through, and "none" drops even a sensitive one.
  f.collector->file_read_policy = "all";
  EXPECT_TRUE(f.apply(file(101, "read", "/tmp/notes.txt")));
  f.collector->file_read_policy = "none";
  EXPECT_FALSE(f.apply(file(101, "read", "/home/me/.ssh/id_ed25519")));
}

TEST(HelperEvents, DeferredLinesAreBounded) {
  EventsFixture f;
  // Pids 0 to 4095 fill the list; the last four, 4096 to 4099, are dropped, so the oldest lines
  // survive and not the newest.
  for (int i = 0; i < 4100; ++i) defer_helper_event(*f.collector, {{"pid", i}}, i);
  EXPECT_EQ(f.collector->pending_helper_events.size(), 4096u);
  EXPECT_EQ(f.collector->pending_helper_events.back().line["pid"], 4095);
}

TEST(HelperEvents, JsonMembersReadStrictly) {
  // "e" is 2^63, one more than a signed 64-bit integer can hold, so it has to read as absent
  // rather than wrap to a negative number.
  const json line = json::parse(
      R"({"a": 5, "b": -3, "c": 1.5, "d": "7", "e": 9223372036854775808, "f": true, "s": "x"})");
  EXPECT_EQ(json_u64(line, "a"), 5);
  // Negative numbers are accepted despite the function's name; fractions, numeric strings and
  // booleans are not converted.
  EXPECT_EQ(json_u64(line, "b"), -3);
  for (const char* key : {"c", "d", "e", "f", "missing"}) {
    EXPECT_EQ(json_u64(line, key), std::nullopt) << key;
  }
  // A line that is not an object yields nothing instead of throwing, and the string reader answers
  // an empty string for a wrong type.
  EXPECT_EQ(json_u64(json::array({1}), "a"), std::nullopt);
  EXPECT_EQ(json_str(line, "s"), "x");
  EXPECT_EQ(json_str(line, "a"), "");
  EXPECT_EQ(json_str(json("s"), "s"), "");
}

}  // namespace
}  // namespace ot::audit
