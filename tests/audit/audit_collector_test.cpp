// The default collector's pass on a real audit.db: a table-driven process source for the exact
// row rules (claims, execs, directions, states, grace, failed commits), then real process trees
// with real sockets read from /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "audit/audit_collector.hpp"
#include "audit/audit_store.hpp"
#include "audit/audit_test_support.hpp"
#include "audit/helper_events.hpp"
#include "support/test_support.hpp"
#include "terminals/ptys.hpp"
#include "terminals/terminal_fixture.hpp"

namespace ot::audit {
namespace {

using platform::SocketFacts;

class FakeSource : public ProcessSource {
 public:
  struct Proc {
    CollectorFacts facts;
    std::string exe;
    std::vector<std::string> args;
    std::optional<std::string> folder;
    std::vector<std::uint32_t> children;
    std::vector<SocketFacts> sockets;
  };
  std::map<std::uint32_t, Proc> procs;
  std::set<std::uint32_t> watched;

  std::optional<CollectorFacts> facts(std::uint32_t pid) override {
    const auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return it->second.facts;
  }
  std::string executable(std::uint32_t pid) override { return procs[pid].exe; }
  std::vector<std::string> arguments(std::uint32_t pid) override { return procs[pid].args; }
  std::optional<std::string> folder(std::uint32_t pid) override { return procs[pid].folder; }
  std::vector<std::uint32_t> children(std::uint32_t pid) override {
    const auto it = procs.find(pid);
    return it == procs.end() ? std::vector<std::uint32_t>{} : it->second.children;
  }
  std::vector<SocketFacts> sockets(std::uint32_t pid) override { return procs[pid].sockets; }
  void watch(std::uint32_t pid) override { watched.insert(pid); }
  void unwatch(std::uint32_t pid) override { watched.erase(pid); }
  bool wait(std::chrono::milliseconds period) override { return waiter ? waiter(period) : false; }
  std::function<bool(std::chrono::milliseconds)> waiter;

  void add(std::uint32_t pid, std::string exe, std::vector<std::string> args,
           std::vector<std::uint32_t> children = {}) {
    Proc p;
    p.facts.comm = exe.substr(exe.rfind('/') + 1);
    p.facts.start_us = 1'000'000 * static_cast<std::int64_t>(pid);
    p.exe = std::move(exe);
    p.args = std::move(args);
    p.folder = "/work";
    p.children = std::move(children);
    procs[pid] = std::move(p);
  }
};

struct CollectorFixture {
  test::TempDir dir;
  std::shared_ptr<Audit> audit;
  AuditFeeds feeds;
  std::unique_ptr<AuditCollector> collector;
  CollectorFixture() {
    auto opened = open_audit_db((dir / "audit.db").string(), 1000);
    EXPECT_TRUE(opened);
    audit = std::make_shared<Audit>((dir / "audit.db").string(), std::move(opened->db), "");
    collector = std::make_unique<AuditCollector>(*audit, feeds);
  }
  void tick(ProcessSource& source, const std::vector<TerminalChild>& terms, std::int64_t now) {
    std::lock_guard lock(collector->mutex);
    collect_tick(*collector, source, terms, now);
  }
  // One text per row of the query, columns joined by "|", NULL as "-".
  std::vector<std::string> rows(const std::string& sql) { return test::query_rows(*audit, sql); }
  void exec(const std::string& sql) { EXPECT_TRUE(audit->connection()->lock()->exec(sql)); }
};

SocketFacts sock(const char* proto, const char* state, int family, const char* lip,
                 std::uint16_t lport, const char* rip, std::uint16_t rport) {
  return {proto, state, family, lip, rip, lport, rport, 0};
}

TEST(AuditCollector, RecordsTreesExecsAndExits) {
  CollectorFixture f;
  f.audit->labels()->lock()->emplace(7, TerminalLabel{"work", "build", true});
  FakeSource src;
  src.add(100, "/bin/bash", {"-bash"}, {101, 300});
  src.add(101, "/usr/bin/curl", {"curl", "-u", "me:hunter2", "https://example.com"});
  src.add(200, "/bin/zsh", {"zsh"}, {300});
  src.add(300, "/usr/bin/make", {"make"});
  const std::vector<TerminalChild> terms = {{7, "main", 100}, {8, "main", 200}};
  f.tick(src, terms, 10'000);
  EXPECT_EQ(f.rows("SELECT pid, ppid, started, pty_id, window, session, terminal, sandbox, "
                   "name, exe, cwd, is_shell, first_seen, last_seen, exited FROM processes "
                   "ORDER BY pid"),
            (std::vector<std::string>{
                "100|0|100000|7|main|work|build|1|bash|/bin/bash|/work|1|10000|10000|-",
                "101|0|101000|7|main|work|build|1|curl|/usr/bin/curl|/work|0|10000|10000|-",
                "200|0|200000|8|main|-|-|0|zsh|/bin/zsh|/work|1|10000|10000|-",
                // Shared by both trees: the first terminal in list order claims it.
                "300|0|300000|7|main|work|build|1|make|/usr/bin/make|/work|0|10000|10000|-",
            }));
  const auto cmdline = f.rows("SELECT cmdline FROM processes WHERE pid = 101");
  ASSERT_EQ(cmdline.size(), 1u);
  EXPECT_EQ(cmdline[0].find("hunter2"), std::string::npos) << cmdline[0];
  EXPECT_EQ(src.watched, (std::set<std::uint32_t>{100, 101, 200, 300}));

  // An exec keeps the row; an unreadable folder keeps the old one. A zombie closes at once.
  src.procs[101].exe = "/usr/bin/wget";
  src.procs[101].facts.comm = "wget";
  src.procs[101].args = {"wget", "x"};
  src.procs[101].folder.reset();
  src.procs[300].facts.zombie = true;
  const auto rev = f.audit->revision()->load();
  f.tick(src, terms, 11'000);
  EXPECT_EQ(f.rows("SELECT name, exe, cmdline, cwd, last_seen FROM processes WHERE pid = 101"),
            (std::vector<std::string>{"wget|/usr/bin/wget|wget x|/work|11000"}));
  EXPECT_EQ(f.rows("SELECT exited FROM processes WHERE pid = 300"),
            (std::vector<std::string>{"11000"}));
  EXPECT_GT(f.audit->revision()->load(), rev);
  EXPECT_FALSE(src.watched.contains(300));

  // A reused pid (another start time, a clock tick later) closes the old row and opens a new
  // one in one pass.
  src.procs[200].facts.start_us += 10'000;
  f.tick(src, terms, 12'000);
  EXPECT_EQ(f.rows("SELECT started, exited FROM processes WHERE pid = 200 ORDER BY id"),
            (std::vector<std::string>{"200000|12000", "200010|-"}));

  // Left its tree but still running: kept. With no terminal left, the gone ones still close.
  src.procs[100].children.clear();
  f.tick(src, terms, 13'000);
  EXPECT_EQ(f.rows("SELECT exited FROM processes WHERE pid = 101"),
            (std::vector<std::string>{"-"}));
  src.procs.erase(101);
  src.procs.erase(100);
  f.tick(src, {}, 14'000);
  EXPECT_EQ(f.rows("SELECT pid, exited FROM processes WHERE pid IN (100, 101) ORDER BY pid"),
            (std::vector<std::string>{"100|14000", "101|14000"}));
  EXPECT_EQ(f.rows("SELECT count(*) FROM processes WHERE exited IS NULL"),
            (std::vector<std::string>{"1"}));  // the new 200
}

TEST(AuditCollector, SocketsGiveDirectionsStatesAndOneRowPerSocket) {
  CollectorFixture f;
  FakeSource src;
  src.add(100, "/usr/bin/node", {"node", "--host=API.example.com"});
  src.procs[100].sockets = {
      sock("tcp", "LISTEN", 4, "127.0.0.1", 8080, "0.0.0.0", 0),
      sock("tcp", "ESTABLISHED", 4, "127.0.0.1", 8080, "127.0.0.1", 50000),
      sock("tcp", "SYN_SENT", 6, "2001:db8::2", 40000, "2001:db8::1", 443),
      sock("udp", "", 4, "0.0.0.0", 5353, "0.0.0.0", 0),
      sock("udp", "", 6, "::", 6000, "::1", 53),
      sock("ip", "", 4, "0.0.0.0", 1, "0.0.0.0", 0),
      // The same socket on a second descriptor.
      sock("tcp", "LISTEN", 4, "127.0.0.1", 8080, "0.0.0.0", 0),
      sock("tcp", "ESTABLISHED", 4, "127.0.0.1", 41000, "10.1.1.1", 22),
  };
  f.collector->precise_flows[{100, "tcp|41000|10.1.1.1|22"}] =
      PreciseFlow{1, 1, false, std::nullopt, "10.1.1.1"};
  const std::vector<TerminalChild> terms = {{1, "w", 100}};
  f.tick(src, terms, 10'000);
  EXPECT_EQ(f.rows("SELECT proto, family, local_ip, local_port, remote_ip, remote_port, "
                   "direction, state, process FROM connections ORDER BY id"),
            (std::vector<std::string>{
                "tcp|4|127.0.0.1|8080|-|-|listen|LISTEN|node",
                "tcp|4|127.0.0.1|8080|127.0.0.1|50000|in|ESTABLISHED|node",
                "tcp|6|2001:db8::2|40000|2001:db8::1|443|out|SYN_SENT|node",
                "udp|4|0.0.0.0|5353|-|-|listen||node",
                "udp|6|::|6000|::1|53|out||node",
                "ip|4|0.0.0.0|1|-|-|out||node",
            }));
  EXPECT_EQ(*f.feeds.socket_pids->lock(), (std::vector<std::uint32_t>{100}));
  EXPECT_TRUE(f.feeds.byte_kick->kicked);
  // Host requests for the three sockets with a remote end, with the command line's names.
  int requests = 0;
  f.feeds.host_requests->close();
  while (auto request = f.feeds.host_requests->receive()) {
    ++requests;
    EXPECT_EQ(request->hosts, (std::vector<std::string>{"api.example.com"}));
  }
  EXPECT_EQ(requests, 3);

  // A state change is written at once; an unchanged socket only every 2 s; a vanished one closes.
  src.procs[100].sockets[2].state = "ESTABLISHED";
  src.procs[100].sockets.erase(src.procs[100].sockets.begin() + 3);
  f.tick(src, terms, 11'000);
  EXPECT_EQ(
      f.rows("SELECT state, last_seen, closed FROM connections ORDER BY id"),
      (std::vector<std::string>{"LISTEN|10000|-", "ESTABLISHED|10000|-", "ESTABLISHED|11000|-",
                                "|11000|11000", "|10000|-", "|10000|-"}));
  f.tick(src, terms, 12'500);
  EXPECT_EQ(f.rows("SELECT last_seen FROM connections WHERE id = 1"),
            (std::vector<std::string>{"12500"}));
  EXPECT_EQ(f.rows("SELECT last_seen FROM processes"), (std::vector<std::string>{"12500"}));
  // The process's exit closes its connections.
  src.procs.erase(100);
  f.tick(src, {}, 13'000);
  EXPECT_EQ(f.rows("SELECT count(*) FROM connections WHERE closed IS NULL"),
            (std::vector<std::string>{"0"}));
  EXPECT_TRUE(f.collector->live_connections.empty());
}

TEST(AuditCollector, HelperReportedProcessGetsAGraceForItsExit) {
  CollectorFixture f;
  FakeSource src;
  src.add(100, "/bin/sh", {"sh"});
  f.tick(src, {{1, "w", 100}}, 10'000);
  f.collector->helper_events_live = true;
  f.collector->live_processes.at(100).precise = true;
  f.collector->live_processes.at(100).last_precise_ms = 10'000;
  src.procs.erase(100);
  f.tick(src, {}, 14'999);
  EXPECT_EQ(f.rows("SELECT exited FROM processes"), (std::vector<std::string>{"-"}));
  f.tick(src, {}, 15'000);
  EXPECT_EQ(f.rows("SELECT exited FROM processes"), (std::vector<std::string>{"15000"}));
}

// Both collectors see the same short programs, in every order their reports can arrive: each
// program keeps one row, with the helper's exec and exit status, and a connection the helper
// reports after the program's end is still the program's.
TEST(AuditCollector, BothCollectorsKeepOneRowPerProgram) {
  using nlohmann::json;
  const std::vector<TerminalChild> terms = {{1, "w", 100}};
  const HelperEventContext context{0, 0, "/home/me", "/home/me/.local/share/ombrel"};
  const auto exec = [](std::int64_t pid, std::int64_t start) {
    return json{{"t", "exec"},      {"pid", pid},     {"ppid", 100},
                {"ts", start + 1},  {"start", start}, {"exe", "/usr/bin/true"},
                {"argv", {"true"}}, {"cwd", "/work"}};
  };
  const auto exit = [](std::int64_t pid, std::int64_t start, int code) {
    return json{{"t", "exit"}, {"pid", pid}, {"ts", start + 5}, {"start", start}, {"code", code}};
  };
  const auto flow_open = [](std::int64_t pid, std::int64_t ts) {
    return json{{"t", "flow_open"}, {"pid", pid},         {"ts", ts},       {"proto", "tcp"},
                {"fam", 4},         {"lip", "127.0.0.1"}, {"lport", 40000}, {"rip", "127.0.0.1"},
                {"rport", 8080},    {"dir", "out"}};
  };
  enum class Order {
    kPassFirst,     // the pass records the fork ("bash") and sees it gone before any line
    kLinesFirst,    // the lines come first; a pass still finds it (ended, not reaped)
    kStartsDiffer,  // the helper records it first; the pass reads its start 1 ms off
  };
  for (const Order order : {Order::kPassFirst, Order::kLinesFirst, Order::kStartsDiffer}) {
    SCOPED_TRACE(static_cast<int>(order));
    CollectorFixture f;
    f.collector->helper_events_live = true;
    FakeSource src;
    src.add(100, "/bin/bash", {"bash"}, {101});
    src.add(101, "/bin/bash", {"bash"});
    const std::int64_t start = 101'000;
    auto apply = [&](const json& line, std::int64_t now) {
      std::lock_guard lock(f.collector->mutex);
      auto db = f.audit->connection()->lock();
      HelperEventContext at = context;
      at.now_ms = now;
      return apply_helper_event(*f.collector, *db, line, terms, {}, at);
    };
    if (order == Order::kLinesFirst) {
      EXPECT_TRUE(apply(exec(101, start), 200'000));
      EXPECT_TRUE(apply(exit(101, start, 3), 200'000));
      f.tick(src, terms, 200'010);
    } else {
      if (order == Order::kStartsDiffer) {
        src.add(101, "/usr/bin/true", {"true"});
        src.procs[101].facts.start_us = (start + 1) * 1000;
        EXPECT_TRUE(apply(exec(101, start), 200'000));
      }
      // The pass finds the program's connection too: the helper's report of it takes that row.
      src.procs[101].sockets = {
          sock("tcp", "ESTABLISHED", 4, "127.0.0.1", 40000, "127.0.0.1", 8080)};
      f.tick(src, terms, 200'010);
      src.procs.erase(101);
      src.procs[100].children.clear();
      f.tick(src, terms, 206'000);  // past the helper's grace
      if (order == Order::kPassFirst) EXPECT_TRUE(apply(exec(101, start), 206'001));
      EXPECT_TRUE(apply(exit(101, start, 3), 206'002));
    }
    EXPECT_TRUE(apply(flow_open(101, start + 4), 206'003));
    f.tick(src, terms, 206'100);
    EXPECT_EQ(f.rows("SELECT pid, name, cmdline, exit_status, exited IS NOT NULL FROM processes "
                     "WHERE pid = 101"),
              (std::vector<std::string>{"101|true|true|3|1"}));
    EXPECT_EQ(f.rows("SELECT c.pid, c.remote_port FROM connections c JOIN processes p ON "
                     "p.id = c.proc_id WHERE p.pid = 101"),
              (std::vector<std::string>{"101|8080"}));
    EXPECT_TRUE(f.collector->pending_helper_events.empty());
    // A second exit report changes nothing.
    EXPECT_FALSE(apply(exit(101, start + 50, 4), 206'200));
    EXPECT_EQ(f.rows("SELECT exit_status FROM processes WHERE pid = 101"),
              (std::vector<std::string>{"3"}));
  }
}

TEST(AuditCollector, FailedCommitLeavesNothingHalfRecorded) {
  CollectorFixture f;
  FakeSource src;
  src.add(100, "/bin/sh", {"sh"});
  src.procs[100].sockets = {sock("tcp", "LISTEN", 4, "0.0.0.0", 80, "0.0.0.0", 0)};
  // A deferred foreign key that every new process row breaks makes the COMMIT fail.
  f.exec(
      "PRAGMA foreign_keys = ON;"
      "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TEMP TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TEMP TRIGGER breaks AFTER INSERT ON main.processes BEGIN "
      "INSERT INTO child VALUES (1); END;");
  f.tick(src, {{1, "w", 100}}, 10'000);
  EXPECT_TRUE(f.collector->live_processes.empty());
  EXPECT_TRUE(f.collector->live_connections.empty());
  EXPECT_TRUE(src.watched.empty());
  EXPECT_EQ(f.rows("SELECT count(*) FROM processes"), (std::vector<std::string>{"0"}));
  f.exec("DROP TRIGGER breaks");
  f.tick(src, {{1, "w", 100}}, 11'000);
  EXPECT_EQ(f.rows("SELECT p.pid, c.local_port FROM processes p JOIN connections c "
                   "ON c.proc_id = p.id"),
            (std::vector<std::string>{"100|80"}));
}

// A real "shell": listens on a loopback port, starts `sleep 30` and waits to be killed.
pid_t start_tree(int& port_out) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // `sleep` starts before the socket exists, so only this process ever holds it.
    if (::fork() == 0) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    (void)!::write(pipe_fds[1], &port, sizeof port);
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  if (::read(pipe_fds[0], &port_out, sizeof port_out) != sizeof port_out) port_out = -1;
  ::close(pipe_fds[0]);
  return child;
}

// The monitor's pace: the first change after a quiet spell gets a pass at once; within the
// burst that follows, changes reported without pause (a tree that forks all the time) still get
// a pass only every 15 ms, not one each.
TEST(AuditCollector, MonitorPassesAtOnceThenKeepTheBurstPace) {
  using Clock = std::chrono::steady_clock;
  test::TempDir dir;
  auto opened = open_audit_db((dir / "audit.db").string(), 1000);
  ASSERT_TRUE(opened);
  Audit audit((dir / "audit.db").string(), std::move(opened->db), "");
  AuditFeeds feeds;
  auto collector = std::make_shared<AuditCollector>(audit, feeds);
  auto source = std::make_unique<FakeSource>();
  const auto started = Clock::now();
  // Quiet for 40 ms, then a change on every wait, each reported after a millisecond.
  source->waiter = [started](std::chrono::milliseconds period) {
    const auto change = started + std::chrono::milliseconds(40);
    if (Clock::now() < change) {
      std::this_thread::sleep_until(std::min(change, Clock::now() + period));
      return Clock::now() >= change;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  };
  std::vector<Clock::time_point> passes;
  const auto terminals = [&] {
    passes.push_back(Clock::now());
    return std::vector<TerminalChild>{};
  };
  audit_monitor_thread(terminals, collector, std::move(source),
                       [&] { return Clock::now() - started < std::chrono::milliseconds(340); });
  ASSERT_GE(passes.size(), 3u);
  EXPECT_LT(passes[1] - started, std::chrono::milliseconds(120))
      << "the first change after a quiet spell waits for no rest period";
  for (std::size_t i = 2; i < passes.size(); ++i) {
    EXPECT_GE(passes[i] - passes[i - 1], std::chrono::milliseconds(15)) << "pass " << i;
  }
  EXPECT_LE(passes.size(), 25u);
  EXPECT_GE(passes.size(), 6u) << "the burst lasts while changes keep coming";
}

// Recorded processes that sleep between passes are not read again in full; what they do once
// they wake must still be seen: the refresh goes on while they sleep, a socket opened into a
// sleeping process's descriptors by another process that shares them gives both a row, a child
// it gains without running is recorded, an exec updates the row, an exit closes it.
TEST(AuditCollector, RealProcessesSeenAgainAfterSleepingPasses) {
  CollectorFixture f;
  int to_parent[2], to_sharer[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_sharer), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::alarm(30);
    char byte = 0;
    // A child that shares this process's descriptor table, as a clone without a new program.
    if (::syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0, 0, 0, 0) == 0) {
      if (::read(to_sharer[0], &byte, 1) == 1) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // And a sibling: a child of the sleeping process that it did not fork itself.
        if (::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0) == 0) {
          ::execlp("sleep", "sleep", "29", static_cast<char*>(nullptr));
          ::_exit(127);
        }
      }
      for (;;) ::pause();
    }
    if (::read(to_parent[0], &byte, 1) == 1) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  auto source = system_process_source();
  const std::vector<TerminalChild> terms = {{3, "main", static_cast<std::uint32_t>(child)}};
  const std::string pid = std::to_string(child);
  const std::string where = " FROM processes WHERE pid = " + pid;
  // Passes until both are recorded, then 250 ms apart on the clock the rows get.
  std::int64_t now = 10'000;
  for (int i = 0; i < 250 && f.rows("SELECT pid FROM processes").size() < 2; ++i) {
    f.tick(*source, terms, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 6; ++i) {
    f.tick(*source, terms, now += 250);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(f.rows("SELECT count(*) FROM processes"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(f.rows("SELECT last_seen" + where), (std::vector<std::string>{"10000"}));
  f.tick(*source, terms, 12'500);
  EXPECT_EQ(f.rows("SELECT last_seen" + where), (std::vector<std::string>{"12500"}));

  ASSERT_EQ(::write(to_sharer[1], "s", 1), 1);
  // The sibling holds a copy of the socket from its clone until its exec closes it; a pass that
  // falls in between records that too, and closes it at the next one.
  const std::string both =
      "SELECT pid = " + pid + ", direction FROM connections WHERE closed IS NULL ORDER BY 1";
  const std::vector<std::string> rows_of_both = {"0|listen", "1|listen"};
  for (int i = 0; i < 250 && f.rows(both) != rows_of_both; ++i) {
    f.tick(*source, terms, 13'000 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(f.rows(both), rows_of_both);
  const std::string sibling = "SELECT cmdline FROM processes WHERE cmdline = 'sleep 29'";
  for (int i = 0; i < 250 && f.rows(sibling).empty(); ++i) {
    f.tick(*source, terms, 13'500 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(f.rows(sibling).size(), 1u);

  ASSERT_EQ(::write(to_parent[1], "x", 1), 1);
  const std::vector<std::string> exec_row = {"sleep|sleep 30"};
  for (int i = 0; i < 250 && f.rows("SELECT name, cmdline" + where) != exec_row; ++i) {
    f.tick(*source, terms, 14'000 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(f.rows("SELECT name, cmdline" + where), exec_row);
  for (int i = 0; i < 4; ++i) {
    f.tick(*source, terms, 15'000 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  ::kill(-child, SIGKILL);  // the process is left unreaped: a zombie
  const std::vector<std::string> closed = {"20000"};
  for (int i = 0; i < 250 && f.rows("SELECT exited" + where) != closed; ++i) {
    f.tick(*source, terms, 20'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(f.rows("SELECT exited" + where), closed);
  ::waitpid(child, nullptr, 0);
  for (const int fd : {to_parent[0], to_parent[1], to_sharer[0], to_sharer[1]}) ::close(fd);
}

TEST(AuditCollector, RealTreeFromProc) {
  CollectorFixture f;
  int port = 0;
  const pid_t shell = start_tree(port);
  ASSERT_GT(shell, 0);
  ASSERT_GT(port, 0);
  auto source = system_process_source();
  const std::vector<TerminalChild> terms = {{3, "main", static_cast<std::uint32_t>(shell)}};
  // Wait (bounded) for the grandchild to have run `sleep`.
  std::vector<std::string> sleeping;
  for (int i = 0; i < 200 && sleeping.empty(); ++i) {
    f.tick(*source, terms, static_cast<std::int64_t>(10'000 + i));
    sleeping = f.rows("SELECT pid, is_shell, cmdline FROM processes WHERE name = 'sleep'");
    if (sleeping.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(sleeping.size(), 1u);
  EXPECT_TRUE(sleeping[0].ends_with("|0|sleep 30")) << sleeping[0];
  EXPECT_EQ(f.rows("SELECT is_shell FROM processes WHERE pid = " + std::to_string(shell)),
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(f.rows("SELECT proto, family, local_ip, direction, state FROM connections WHERE "
                   "local_port = " +
                   std::to_string(port)),
            (std::vector<std::string>{"tcp|4|127.0.0.1|listen|LISTEN"}));

  // Killing `sleep` wakes the wait at once; it is left a zombie and closed by the next pass.
  const auto sleep_pid = static_cast<pid_t>(std::stoi(sleeping[0]));
  const auto start = std::chrono::steady_clock::now();
  ::kill(sleep_pid, SIGKILL);
  EXPECT_TRUE(source->wait(std::chrono::milliseconds(5000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  f.tick(*source, terms, 20'000);
  EXPECT_EQ(f.rows("SELECT exited FROM processes WHERE pid = " + std::to_string(sleep_pid)),
            (std::vector<std::string>{"20000"}));

  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  f.tick(*source, {}, 21'000);
  EXPECT_EQ(f.rows("SELECT count(*) FROM processes WHERE exited IS NULL"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(f.rows("SELECT closed FROM connections"), (std::vector<std::string>{"21000"}));
}

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::size_t reader_threads() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (test::read_file(it->path() / "comm").starts_with("pty-")) ++n;
  }
  return n;
}

// A pane closed while a job its shell left keeps running: the job is still followed to its end,
// but the app holds no descriptor on it for as long as it runs.
class PaneJobs : public test::TerminalFixture {};

TEST_F(PaneJobs, AJobOfAClosedPaneIsFollowedWithoutHeldDescriptors) {
  using namespace std::chrono_literals;
  use_shell("/usr/bin/bash");
  CollectorFixture f;
  auto source = system_process_source();
  auto pass = [&](std::int64_t now) {
    std::vector<TerminalChild> terms;
    for (const auto& child : terminals::ptys_children(*ptys_)) {
      terms.push_back({child.id, child.window, child.pid});
    }
    f.tick(*source, terms, now);
  };
  // What the first terminal and the first written pass set up once for the process is no leak.
  const auto first = spawn("first");
  ASSERT_TRUE(run_and_wait("first", first, "true", "up"));
  for (int i = 0; i < 200 && f.rows("SELECT pid FROM processes").empty(); ++i) {
    pass(1'000 + i);
    std::this_thread::sleep_for(10ms);
  }
  type(first, "exit\r");
  ASSERT_TRUE(exit_of("first").wait_json(test::kWait));
  // Its reader sends the exit code just before it lets go of the terminal and ends.
  for (const auto until = std::chrono::steady_clock::now() + test::kWait;
       reader_threads() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  pass(2'000);
  const std::size_t before = open_descriptors();

  const auto id = spawn("t");
  ASSERT_TRUE(run_and_wait(
      "t", id, "nohup sleep 1000 >/dev/null 2>&1 & disown; echo $! > \"$HOME/job\"", "up"));
  const pid_t job = std::stoi(test::read_file(home_ / "job"));
  struct Kill {
    pid_t pid;
    ~Kill() { ::kill(pid, SIGKILL); }
  } kill_job{job};
  const std::string job_row = " FROM processes WHERE pid = " + std::to_string(job);
  for (int i = 0; i < 500 && f.rows("SELECT pid" + job_row).empty(); ++i) {
    pass(3'000 + i);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(f.rows("SELECT exited" + job_row), (std::vector<std::string>{"-"}));

  EXPECT_EQ(call("pty_kill", {{"id", id}}), test::json(nullptr));
  ASSERT_TRUE(exit_of("t").wait_json(terminals::PtyIo::kKillGrace + test::kWait));
  std::size_t after = open_descriptors();
  for (const auto until = std::chrono::steady_clock::now() + test::kWait;
       after != before && std::chrono::steady_clock::now() < until;) {
    pass(4'000);
    std::this_thread::sleep_for(20ms);
    after = open_descriptors();
  }
  EXPECT_EQ(after, before);
  pass(5'000);
  EXPECT_EQ(f.rows("SELECT exited" + job_row), (std::vector<std::string>{"-"}));
  ASSERT_EQ(::kill(job, 0), 0) << "the job is not the app's to end";

  ::kill(job, SIGKILL);
  for (int i = 0; i < 500 && f.rows("SELECT exited" + job_row) != std::vector<std::string>{"6000"};
       ++i) {
    pass(6'000);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(f.rows("SELECT exited" + job_row), (std::vector<std::string>{"6000"}));
}

}  // namespace
}  // namespace ot::audit
