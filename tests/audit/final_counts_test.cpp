// Final byte counts of closed connections: the store's rules for which row a close report
// raises, then a real curl download from a loopback server under the real collector, byte
// counter and close reports, with samples too rare to see its end: the row carries every byte,
// and with the reports turned off it keeps its last sample and nothing else changes.
#include "audit/final_counts.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "audit/audit_collector.hpp"
#include "audit/audit_store.hpp"
#include "audit/audit_test_support.hpp"

namespace ot::audit {
namespace {

using namespace std::chrono_literals;

struct Store {
  test::TempDir dir;
  std::shared_ptr<Audit> audit;
  Store() {
    auto opened = open_audit_db((dir / "audit.db").string(), 1000);
    EXPECT_TRUE(opened);
    audit = std::make_shared<Audit>((dir / "audit.db").string(), std::move(opened->db), "");
  }
  void exec(const std::string& sql) { EXPECT_TRUE(audit->connection()->lock()->exec(sql)); }
  std::vector<std::string> rows(const std::string& sql) { return test::query_rows(*audit, sql); }
};

// Rows written before the flows first look are found by when they were seen, later ones by
// their ids.
TEST(FinalCounts, RaiseTheNewestTrackedRowOfTheFlowAndItsProcess) {
  Store store;
  const std::int64_t now = 1'000'000;
  const std::string columns =
      "INSERT INTO connections (id, proc_id, pid, proto, local_port, remote_ip, remote_port, "
      "closed, precise, bytes_in, bytes_out, first_seen) VALUES ";
  store.exec(
      "INSERT INTO processes (id, pid, precise, bytes_in, bytes_out) VALUES "
      "(1, 10, 0, 150, 20), (2, 11, 1, 7, 7), (3, 12, 0, NULL, NULL);" +
      columns +
      // Open, sampled part way.
      "(1, 1, 10, 'tcp', 5000, '10.0.0.1', 443, NULL, 0, 100, 10, 999000),"
      // An old socket of a flow that is used again below.
      "(2, 3, 12, 'tcp', 5001, '10.0.0.1', 443, 990000, 0, 1, 1, 980000),"
      // The newest row of its flow is the precise collector's.
      "(4, 3, 12, 'tcp', 5002, '10.0.0.1', 443, NULL, 0, 1, 1, 999000),"
      "(5, 2, 11, 'tcp', 5002, '10.0.0.1', 443, NULL, 1, 2, 2, 999000),"
      // A sample above the report in one direction.
      "(7, 1, 10, 'tcp', 5004, '::1', 8080, NULL, 0, 500, 500, 999000),"
      // Not TCP.
      "(8, 3, 12, 'udp', 5005, '10.0.0.1', 53, NULL, 0, NULL, NULL, 999000)");
  TrackedFlows flows;
  {
    auto db = store.audit->connection()->lock();
    flows.catch_up(*db, now);
  }
  EXPECT_EQ(flows.size(), 4u);
  // Recorded after the first look: a row closed longer ago than the window, and the flow's new
  // socket.
  store.exec(columns +
             "(6, 3, 12, 'tcp', 5003, '10.0.0.1', 443, 870000, 0, 1, 1, 860000),"
             "(9, 3, 12, 'tcp', 5001, '10.0.0.1', 443, 999500, 0, NULL, NULL, 0)");
  const std::vector<FinalCount> counts = {
      {5000, "10.0.0.1", 443, 400, 40}, {5001, "10.0.0.1", 443, 30, 3},
      {5002, "10.0.0.1", 443, 90, 90},  {5003, "10.0.0.1", 443, 90, 90},
      {5004, "::1", 8080, 300, 600},    {5005, "10.0.0.1", 53, 90, 90},
      {5006, "10.0.0.9", 443, 90, 90},
  };
  std::int64_t changed = 0;
  {
    auto db = store.audit->connection()->lock();
    changed = apply_final_counts(*db, flows, counts, now);
  }
  EXPECT_EQ(store.rows("SELECT id, bytes_in, bytes_out FROM connections ORDER BY id"),
            (std::vector<std::string>{"1|400|40", "2|1|1", "4|1|1", "5|2|2", "6|1|1", "7|500|600",
                                      "8|-|-", "9|30|3"}));
  // Process 1 gains what rows 1 and 7 gained; the precise process 2 keeps its own.
  EXPECT_EQ(store.rows("SELECT id, bytes_in, bytes_out FROM processes ORDER BY id"),
            (std::vector<std::string>{"1|450|150", "2|7|7", "3|30|3"}));
  EXPECT_EQ(changed, 6);  // connections 1, 7 and 9, and their processes
  // A minute on, flows whose newest row closed before the window are forgotten; open ones stay.
  {
    auto db = store.audit->connection()->lock();
    flows.catch_up(*db, now + 200'000);
  }
  EXPECT_EQ(flows.size(), 3u);
  EXPECT_TRUE(flows.newest_row({5002, "10.0.0.1", 443, 0, 0}));
  EXPECT_FALSE(flows.newest_row({5001, "10.0.0.1", 443, 0, 0}));
}

// A loopback server that answers one GET with kBody bytes: a first part, then, once `go` says
// so, the rest; it closes after the client does.
constexpr std::size_t kBody = 404 * 1024;
constexpr std::size_t kFirstPart = 16 * 1024;

struct Server {
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> first_sent = false;
  std::thread thread;

  explicit Server(std::function<void()> go) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread = std::thread([this, go = std::move(go)] { serve(go); });
  }
  ~Server() {
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    ::close(listener);
  }

  void serve(const std::function<void()>& go) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return;
    const timeval limit{20, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string body(kBody, 'b');
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) +
                             "\r\nConnection: close\r\n\r\n";
    auto send_all = [&](std::string_view data) {
      while (!data.empty()) {
        const ssize_t n = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    send_all(head);
    send_all(std::string_view(body).substr(0, kFirstPart));
    first_sent = true;
    go();
    send_all(std::string_view(body).substr(kFirstPart));
    ::shutdown(client, SHUT_WR);
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(client);
  }
};

using ot::test::poll_until;

struct Counts {
  std::int64_t conn_in = 0, conn_out = 0, proc_in = 0;
  bool closed = false;
};

// curl fetches from the server as the one process of a terminal. The byte counter samples only
// when the collector records the connection (its periods are a minute), and the server sends
// the rest only after that sample: what the samples saw of the connection is its first part.
Counts download() {
  Store store;
  AuditFeeds feeds;
  auto collector = std::make_shared<AuditCollector>(*store.audit, feeds);
  std::atomic<bool> stop = false;
  std::atomic<pid_t> curl = 0;
  auto sampled = [&] {
    const auto row =
        store.rows("SELECT COALESCE(bytes_in, 0) FROM connections WHERE proto = 'tcp' AND pid = " +
                   std::to_string(curl.load()));
    return row.size() == 1 && row[0] != "0";
  };
  Server server([&] { EXPECT_TRUE(poll_until(20s, sampled)) << "no sample of the connection"; });
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/file";
    ::execlp("curl", "curl", "-s", "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_GT(child, 0);
  curl = child;
  auto keep_going = [&] { return !stop.load(); };
  // The terminal is shown to the collector once the first part is on its way, so the sample
  // the new connection triggers sees some of it.
  std::thread monitor(
      audit_monitor_thread,
      [&]() -> std::vector<TerminalChild> {
        if (!server.first_sent) return {};
        return {{1, "main", static_cast<std::uint32_t>(child)}};
      },
      collector, system_process_source(), keep_going);
  std::thread bytes([&] {
    audit_bytes_thread(
        store.audit->connection(), store.audit->revision(), store.audit->nettop(), feeds.byte_kick,
        feeds.socket_pids,
        {.tool = {}, .rest_period = 60s, .burst_period = 60s, .keep_going = keep_going});
  });
  std::thread closes([&] {
    audit_closes_thread(store.audit->connection(), store.audit->revision(),
                        {.keep_going = keep_going});
  });
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Counts counts;
  auto read = [&] {
    const auto row = store.rows(
        "SELECT COALESCE(c.bytes_in, 0), COALESCE(c.bytes_out, 0), COALESCE(p.bytes_in, 0), "
        "c.closed IS NOT NULL FROM connections c JOIN processes p ON p.id = c.proc_id WHERE "
        "c.proto = 'tcp' AND c.pid = " +
        std::to_string(child));
    if (row.size() != 1) return false;
    long long in = 0, out = 0, proc_in = 0;
    int closed = 0;
    std::sscanf(row[0].c_str(), "%lld|%lld|%lld|%d", &in, &out, &proc_in, &closed);
    counts = {in, out, proc_in, closed != 0};
    // Without close reports nothing comes after the row is closed.
    if (std::getenv("OT_AUDIT_NO_CLOSE_REPORTS") != nullptr) return counts.closed;
    return counts.closed && counts.conn_in >= static_cast<std::int64_t>(kBody) &&
           counts.proc_in >= static_cast<std::int64_t>(kBody);
  };
  poll_until(20s, read);
  stop = true;
  feeds.byte_kick->kick();
  for (auto* t : {&monitor, &bytes, &closes}) t->join();
  return counts;
}

TEST(FinalCounts, DownloadRowCarriesAllItsBytes) {
  if (std::system("command -v curl > /dev/null") != 0) GTEST_SKIP() << "no curl";
  const Counts counts = download();
  EXPECT_TRUE(counts.closed);
  EXPECT_GE(counts.conn_in, static_cast<std::int64_t>(kBody));
  EXPECT_GE(counts.proc_in, static_cast<std::int64_t>(kBody));
  EXPECT_GT(counts.conn_out, 0);  // the request
}

TEST(FinalCounts, WithoutCloseReportsTheLastSampleStands) {
  if (std::system("command -v curl > /dev/null") != 0) GTEST_SKIP() << "no curl";
  ::setenv("OT_AUDIT_NO_CLOSE_REPORTS", "1", 1);
  const Counts counts = download();
  EXPECT_TRUE(counts.closed);
  EXPECT_GT(counts.conn_in, 0);
  EXPECT_LT(counts.conn_in, static_cast<std::int64_t>(kBody));
}

}  // namespace
}  // namespace ot::audit
