// Both collectors at once on the real helper, as root: a terminal of a user of the test's own
// runs thousands of short programs from four shells side by side, some of them making a
// loopback connection, while the default collector's passes and the precise collector's stream
// write one audit.db. Each program must have one row with its exit status, and each connection
// its row, tied to the program that made it. OT_LIVE_PROGRAMS sets how many programs run (1000
// by default, in CI), for measurements under a heavier load.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "audit/audit_collector.hpp"
#include "audit/audit_store.hpp"
#include "audit/audit_test_support.hpp"
#include "audit/helper_stream.hpp"
#include "audit_helper/helper_process.hpp"
#include "core/clock.hpp"
#include "support/test_support.hpp"

namespace ot::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kLiveServed = 4735;
constexpr int kLiveShells = 4;
constexpr int kLiveConnectEvery = 5;

int live_programs_wanted() {
  const char* text = std::getenv("OT_LIVE_PROGRAMS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 1000;
}

// A loopback TCP server that accepts and closes every connection until it is destroyed.
class LoopbackSink {
 public:
  LoopbackSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          accepted_ += 1;
          ::close(c);
        }
      }
    });
  }
  ~LoopbackSink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

struct LiveTally {
  int programs = 0, program_rows = 0, missing_programs = 0, missing_status = 0, wrong_status = 0;
  int duplicate_rows = 0, duplicate_shell_rows = 0;
  int connections = 0, connection_rows = 0, misattributed = 0;
  std::string text() const {
    return std::to_string(programs) + " programs: " + std::to_string(missing_programs) +
           " without a row, " + std::to_string(duplicate_rows) + " duplicate rows (" +
           std::to_string(duplicate_shell_rows) + " named bash), " +
           std::to_string(missing_status) + " without an exit status, " +
           std::to_string(wrong_status) + " with a wrong one; " + std::to_string(connections) +
           " connections: " + std::to_string(connections - connection_rows) + " without a row, " +
           std::to_string(misattributed) + " tied to another program";
  }
};

TEST(LiveCollectors, ShortProgramsAndConnectionsKeepOneRowEach) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the helper and switches uids";
  const int programs = live_programs_wanted();
  LoopbackSink sink;
  ASSERT_GT(sink.port(), 0);
  TempDir dir;
  Program helper({kHelper, "--uid", std::to_string(kLiveServed), "--sock", (dir / "s").string()});

  auto opened = audit::open_audit_db((dir / "audit.db").string(), 1000);
  ASSERT_TRUE(opened);
  auto audit = std::make_shared<audit::Audit>((dir / "audit.db").string(), std::move(opened->db),
                                              (dir / "s").string());
  audit::AuditFeeds feeds;
  auto collector = std::make_shared<audit::AuditCollector>(*audit, feeds);

  // The terminal: a shell of the served user that waits for the go and then runs the table,
  // a quarter from each of four shells; every fifth program connects to the sink.
  const auto go = dir / "go";
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::string script = "while [ ! -e " + go.string() + " ]; do sleep 0.02; done\n";
  for (int s = 0; s < kLiveShells; ++s) {
    script += "( i=" + std::to_string(s) + "; while [ $i -lt " + std::to_string(programs) +
              " ]; do\n  /bin/sh -c \"exit $((i % 7))\" m$i\n  if [ $((i % " +
              std::to_string(kLiveConnectEvery) + ")) -eq 0 ]; then /bin/bash -c " +
              "\"exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(sink.port()) + "\" c$i; fi\n" +
              "  i=$((i + " + std::to_string(kLiveShells) + ")); done ) &\n";
  }
  script += "wait\n";
  Program terminal({"/usr/bin/setpriv", "--reuid", std::to_string(kLiveServed), "--regid",
                    std::to_string(kLiveServed), "--clear-groups", "/bin/bash", "-c", script});
  const std::vector<audit::TerminalChild> terms = {
      {1, "main", static_cast<std::uint32_t>(terminal.pid())}};

  std::atomic<bool> running{true};
  std::thread precise([&] {
    audit::read_helper_stream([] { return std::string("helper"); }, collector, audit,
                              [&] {
                                audit::HelperBatchInputs in;
                                in.terminals = terms;
                                in.now_ms = static_cast<std::int64_t>(core::now_ms());
                                in.home = "/nonexistent";
                                in.data = dir.path().string();
                                return in;
                              },
                              [&] { return running.load(); });
  });
  std::thread passes([&] {
    audit::audit_monitor_thread([&] { return terms; }, collector, audit::system_process_source(),
                                [&] { return running.load(); });
  });
  // The stream is read until it ends: the helper stops first.
  const auto stop = [&] {
    running = false;
    ::kill(helper.pid(), SIGTERM);
    precise.join();
    passes.join();
  };

  // The helper's process and socket programs run before the table starts.
  const auto ready_by = std::chrono::steady_clock::now() + 30s;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < ready_by) {
    std::this_thread::sleep_for(50ms);
    const auto status = audit->helper_status()->lock()->status;
    ready = status && status->value("eslogger", "") == "running" &&
            status->value("pktap", "") == "running";
  }
  if (!ready) {
    stop();
    FAIL() << "the helper didn't start";
  }
  const auto status = *audit->helper_status()->lock()->status;
  std::cout << "sources: " << status.value("eslogger_detail", "") << "; "
            << status.value("pktap_detail", "") << "\n";
  write_file(go, "");
  const auto exit_status = terminal.wait_exit(300s);
  // What the capture and the stream still hold lands within seconds; the rows stop changing.
  auto last = audit->revision()->load();
  for (auto quiet_since = std::chrono::steady_clock::now(), give_up = quiet_since + 60s;
       std::chrono::steady_clock::now() < give_up &&
       std::chrono::steady_clock::now() - quiet_since < 4s;) {
    std::this_thread::sleep_for(100ms);
    if (const auto now = audit->revision()->load(); now != last) {
      last = now;
      quiet_since = std::chrono::steady_clock::now();
    }
  }
  stop();
  ASSERT_EQ(exit_status, 0);

  LiveTally t;
  t.programs = programs;
  t.connections = sink.accepted();
  std::map<int, std::vector<std::string>> statuses;  // program -> its rows' exit statuses
  std::map<std::string, int> rows_of_pid;
  std::set<std::string> bash_pids;
  std::map<std::string, std::string> connector_of_row;  // process row id -> c marker
  const std::regex program(R"(exit \d+'? m(\d+)$)"), connector(R"( c(\d+)$)");
  for (const auto& row : query_rows(*audit,
                                    "SELECT id, pid, name, cmdline, exit_status FROM "
                                    "processes ORDER BY id")) {
    const auto bar1 = row.find('|'), bar2 = row.find('|', bar1 + 1), bar3 = row.find('|', bar2 + 1),
               bar4 = row.rfind('|');
    const std::string id = row.substr(0, bar1), pid = row.substr(bar1 + 1, bar2 - bar1 - 1),
                      name = row.substr(bar2 + 1, bar3 - bar2 - 1),
                      cmdline = row.substr(bar3 + 1, bar4 - bar3 - 1), exit = row.substr(bar4 + 1);
    rows_of_pid[pid] += 1;
    if (name == "bash") bash_pids.insert(pid);
    std::smatch m;
    if (std::regex_search(cmdline, m, program)) statuses[std::stoi(m[1])].push_back(exit);
    if (std::regex_search(cmdline, m, connector)) connector_of_row[id] = m[1];
  }
  for (const auto& [pid, n] : rows_of_pid) {
    if (n < 2) continue;
    t.duplicate_rows += n - 1;
    t.duplicate_shell_rows += bash_pids.contains(pid);
  }
  for (int i = 0; i < programs; ++i) {
    const auto it = statuses.find(i);
    if (it == statuses.end()) {
      t.missing_programs += 1;
      continue;
    }
    t.program_rows += 1;
    const std::string& exit = it->second.front();
    if (exit == "-") {
      t.missing_status += 1;
    } else if (exit != std::to_string(i % 7)) {
      t.wrong_status += 1;
    }
  }
  for (const auto& row : query_rows(*audit, "SELECT proc_id FROM connections WHERE remote_port = " +
                                                std::to_string(sink.port()))) {
    t.connection_rows += 1;
    t.misattributed += !connector_of_row.contains(row);
  }
  std::cout << t.text() << "\n";
  RecordProperty("live_collectors", t.text());
  EXPECT_EQ(t.duplicate_rows, 0) << t.text();
  EXPECT_EQ(t.missing_programs, 0) << t.text();
  EXPECT_EQ(t.missing_status, 0) << t.text();
  EXPECT_EQ(t.wrong_status, 0) << t.text();
  EXPECT_EQ(t.connection_rows, t.connections) << t.text();
  EXPECT_EQ(t.misattributed, 0) << t.text();
}

}  // namespace
}  // namespace ot::test
