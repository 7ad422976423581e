// Byte counts: the tool's CSV read into samples, the store's rules for raising counts, the
// thread's runs against a fake tool, and the real tool of this build on a loopback connection.
#include "audit/byte_counts.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "audit/audit_store.hpp"
#include "audit/audit_test_support.hpp"

namespace ot::audit {
namespace {

using namespace std::chrono_literals;

TEST(ByteCounts, NumbersAndEndpoints) {
  const std::vector<std::string_view> fields = {" 12 ", "+7", "-3",  "",
                                                "x1",   "1x", "--1", "99999999999999999999"};
  const std::int64_t expected[] = {12, 7, -3, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < fields.size(); ++i)
    EXPECT_EQ(nettop_int(fields, i), expected[i]) << i;
  EXPECT_EQ(nettop_int(fields, 99), 0);
  EXPECT_EQ(split_nettop_endpoint(false, "127.0.0.1:5000"), 5000);
  EXPECT_EQ(split_nettop_endpoint(false, "127.0.0.1:+80"), 80);
  EXPECT_EQ(split_nettop_endpoint(true, "fe80::1%lo0.443"), 443);
  EXPECT_EQ(split_nettop_endpoint(true, "::1:443"), 0);
  EXPECT_EQ(split_nettop_endpoint(false, "nohost"), 0);
  EXPECT_EQ(split_nettop_endpoint(false, "h:70000"), 0);
  EXPECT_EQ(split_nettop_endpoint(false, "h:"), 0);
}

TEST(ByteCounts, ParsesProcessAndConnectionLines) {
  const std::string text =
      "time,,interface,state,bytes_in,bytes_out,\n"
      "t,curl.501,,,100,20,\n"
      "t,tcp4 10.0.0.1:5000<->93.184.216.34:443,en0,Established,90,15,\n"
      "t,udp6 fe80::1.5353<->*.*,en0,,5,1,\n"
      "time,,interface,state,bytes_in,bytes_out,\n"
      "t,weird,,,1,1,\n"
      "t,tcp4 10.0.0.1:1<->10.0.0.2:2,,,9,9,\n"  // after a nameless process: skipped
      "t,my.tool.+77,,,3,4,\n"
      "t,tcp4 nospace,,,1,1,\n"
      "t,tcp6 ::1.8080<->::1.9090,,,2,2,\n"
      "t,big.4294967296,,,1,1,\n"
      "t,tcp4 10.0.0.1:1<->10.0.0.2:2,,,9,9,\n"
      "short,line\n";
  const std::vector<ByteSample> expected = {
      {std::nullopt, 100, 20, 501, 0, 0}, {"tcp", 90, 15, 501, 5000, 443},
      {"udp", 5, 1, 501, 5353, 0},        {std::nullopt, 3, 4, 77, 0, 0},
      {"tcp", 2, 2, 77, 8080, 9090},
  };
  EXPECT_EQ(parse_nettop_output(text), expected);
  EXPECT_TRUE(parse_nettop_output("time,bytes_in\nt,a.1,5\n").empty());
  EXPECT_TRUE(parse_nettop_output("").empty());
}

struct Store {
  test::TempDir dir;
  std::shared_ptr<core::Guarded<core::SqliteDb>> connection;
  Store() {
    auto opened = open_audit_db((dir / "audit.db").string(), 1000);
    EXPECT_TRUE(opened);
    connection = std::make_shared<core::Guarded<core::SqliteDb>>(std::move(opened->db));
  }
  void exec(const std::string& sql) { EXPECT_TRUE(connection->lock()->exec(sql)); }
  std::string rows(const char* table) {
    auto db = connection->lock();
    auto s =
        db->prepare(std::string("SELECT id, bytes_in, bytes_out FROM ") + table + " ORDER BY id");
    std::string out;
    while (s->step().value_or(false)) {
      out += std::to_string(s->column_int64(0)) + ":" + s->column_text(1).value_or("-") + "/" +
             s->column_text(2).value_or("-") + " ";
    }
    return out;
  }
};

TEST(ByteCounts, StoreRaisesOnlyWhatItOwns) {
  Store store;
  const std::int64_t now = 1'000'000;
  store.exec(
      "INSERT INTO processes (id, pid, exited, precise, bytes_in, bytes_out) VALUES "
      "(1, 10, NULL, 0, 50, 50), (2, 10, 5, 0, NULL, NULL), (3, 11, NULL, 1, NULL, NULL);"
      "INSERT INTO connections (id, pid, proto, local_port, remote_port, closed, precise) VALUES "
      "(1, 10, 'tcp', 5000, 443, NULL, 0), (2, 10, 'tcp', 5000, 443, 997000, 0),"
      "(3, 10, 'tcp', 5000, 443, 990000, 0), (4, 10, 'udp', 5353, NULL, NULL, 0),"
      "(5, 10, 'tcp', 5000, 443, NULL, 1), (6, 10, 'tcp', 5001, 443, NULL, 0)");
  const std::vector<ByteSample> samples = {{std::nullopt, 40, 70, 10, 0, 0},
                                           {std::nullopt, 9, 9, 11, 0, 0},
                                           {"tcp", 100, 200, 10, 5000, 443},
                                           {"udp", 3, 0, 10, 5353, 0}};
  std::int64_t changed = 0;
  {
    auto db = store.connection->lock();
    changed = apply_byte_samples(*db, samples, now);
  }
  EXPECT_EQ(changed, 4);  // process 1, connections 1, 2 and 4
  EXPECT_EQ(store.rows("processes"), "1:50/70 2:-/- 3:-/- ");
  EXPECT_EQ(store.rows("connections"), "1:100/200 2:100/200 3:-/- 4:3/0 5:-/- 6:-/- ");
}

// A fake tool that records its arguments and when each run began and ended (the wall clock, in
// seconds), and prints a canned sample.
struct FakeTool {
  test::TempDir dir;
  std::string path() const { return (dir / "tool").string(); }
  explicit FakeTool(const std::string& output, const std::string& ending = "exit 0") {
    test::write_file(dir / "out", output);
    test::write_file(dir / "tool", "#!/bin/bash\nbegan=$EPOCHREALTIME\necho \"$@\" >> '" +
                                       (dir / "argv").string() + "'\ncat '" +
                                       (dir / "out").string() +
                                       "'\necho \"$began $EPOCHREALTIME\" >> '" +
                                       (dir / "times").string() + "'\n" + ending + "\n");
    std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(dir / "argv"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  struct Span {
    double began = 0;
    double ended = 0;
  };
  // The runs that have ended, in order.
  std::vector<Span> spans() const {
    std::vector<Span> out;
    std::string text = test::read_file(dir / "times");
    std::ranges::replace(text, ',', '.');  // the locale's decimal mark
    std::istringstream in(text);
    for (Span span; in >> span.began >> span.ended;) out.push_back(span);
    return out;
  }
};

struct Counter {
  Store store;
  std::shared_ptr<std::atomic<std::uint64_t>> revision =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<core::Guarded<NettopState>> nettop =
      std::make_shared<core::Guarded<NettopState>>(NettopState::Unknown);
  std::shared_ptr<ByteKick> kick = std::make_shared<ByteKick>();
  std::shared_ptr<SocketPids> pids = std::make_shared<SocketPids>();
  std::atomic<bool> stop = false;
  std::thread thread;
  void start(ByteCounterParams params) {
    params.keep_going = [this] { return !stop.load(); };
    thread = std::thread([this, params] {
      audit_bytes_thread(store.connection, revision, nettop, kick, pids, params);
    });
  }
  ~Counter() {
    stop = true;
    kick->kick();
    if (thread.joinable()) thread.join();
  }
  NettopState flag() { return *nettop->lock(); }
};

using ot::test::poll_until;

// The gaps between runs are measured from the end of one run to the start of the next: the
// thread's wait begins after a run ends, so a gap under the resting second can only come from a
// kick or a burst, however slowly a loaded machine starts each run.
TEST(ByteCounter, RunsOnlyForRecordedSocketsAndFasterAfterAKick) {
  FakeTool tool("time,,interface,state,bytes_in,bytes_out,\nt,x.10,,,5,6,\n");
  Counter c;
  c.store.exec("INSERT INTO processes (id, pid) VALUES (1, 10)");
  c.start({.tool = tool.path()});
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(tool.runs().empty());
  EXPECT_EQ(c.flag(), NettopState::Unknown);
  std::vector<std::uint32_t> many;
  for (std::uint32_t p = 1; p <= 70; ++p) many.push_back(p == 1 ? 10 : 1000 + p);
  *c.pids->lock() = many;
  // Unkicked, the recorded sockets are sampled at the resting pace.
  ASSERT_TRUE(poll_until(30s, [&] { return !tool.spans().empty(); }));
  c.kick->kick();
  ASSERT_TRUE(poll_until(30s, [&] { return tool.spans().size() >= 4; }));
  const auto spans = tool.spans();
  constexpr double kRest = 1.0;
  EXPECT_LT(spans[1].began - spans[0].ended, kRest) << "the kick did not wake the thread";
  // Bursts of about 150 ms for 2 s after the kick.
  EXPECT_LT(spans[2].began - spans[1].ended, kRest);
  EXPECT_LT(spans[3].began - spans[2].ended, kRest);
  const auto first = tool.runs().front();
  EXPECT_TRUE(first.starts_with("-L 1 -n -x -p 10 -p 1002 "));
  EXPECT_EQ(std::count(first.begin(), first.end(), 'p'), 64);  // the first 64 pids only
  EXPECT_EQ(c.flag(), NettopState::Yes);
  EXPECT_EQ(c.store.rows("processes"), "1:5/6 ");
  EXPECT_GE(c.revision->load(), 2u);
}

TEST(ByteCounter, FlagFollowsTheToolsEnd) {
  struct Case {
    std::string tool;
    std::string ending;
    NettopState flag;
  } cases[] = {{"", "exit 3", NettopState::No},
               {"", "exec sleep 30", NettopState::No},
               {"/nonexistent/tool", "", NettopState::No}};
  for (const auto& k : cases) {
    FakeTool tool("time,,interface,state,bytes_in,bytes_out,\nt,x.10,,,5,6,\n", k.ending);
    Counter c;
    c.store.exec("INSERT INTO processes (id, pid) VALUES (1, 10)");
    *c.pids->lock() = {10};
    c.start({.tool = k.tool.empty() ? tool.path() : k.tool, .run_limit = 500ms});
    EXPECT_TRUE(poll_until(5s, [&] { return c.flag() == k.flag; })) << k.ending;
    if (k.ending == "exec sleep 30") {
      EXPECT_EQ(c.store.rows("processes"), "1:-/- ");
    }
  }
}

// A child connects to the test's loopback listener, sends 50,000 bytes, reads a 3,000-byte
// answer and holds the connection; the real tool counts it for the child's rows.
TEST(ByteCounter, RealToolOnALoopbackConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  constexpr std::size_t kSent = 50000, kAnswered = 3000;
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);  // never outlives a failed test for long
    ::close(listener);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    const std::string sent(kSent, 's');
    if (::write(fd, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) ::_exit(1);
    char buffer[kAnswered];
    for (std::size_t have = 0; have < kAnswered;) {
      const ssize_t n = ::read(fd, buffer, kAnswered - have);
      if (n <= 0) ::_exit(1);
      have += static_cast<std::size_t>(n);
    }
    ::pause();  // holds the connection until killed
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  sockaddr_in peer{};
  length = sizeof peer;
  ::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &length);
  char buffer[65536];
  for (std::size_t got = 0; got < kSent;) {
    const ssize_t n = ::read(server, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  const std::string answer(kAnswered, 'a');
  ASSERT_EQ(::write(server, answer.data(), answer.size()), static_cast<ssize_t>(kAnswered));

  Counter c;
  c.store.exec("INSERT INTO processes (id, pid) VALUES (1, " + std::to_string(child) + ");" +
               "INSERT INTO connections (id, pid, proto, local_port, remote_port) VALUES (1, " +
               std::to_string(child) + ", 'tcp', " + std::to_string(ntohs(peer.sin_port)) + ", " +
               std::to_string(ntohs(address.sin_port)) + ")");
  *c.pids->lock() = {static_cast<std::uint32_t>(child)};
  c.start({});
  c.kick->kick();
  auto counts = [&](const char* table) {
    auto db = c.store.connection->lock();
    auto s = db->prepare(std::string("SELECT COALESCE(bytes_in,0), COALESCE(bytes_out,0) FROM ") +
                         table + " WHERE id = 1");
    if (!s || !s->step().value_or(false)) return std::pair<std::int64_t, std::int64_t>{};
    return std::pair{s->column_int64(0), s->column_int64(1)};
  };
  EXPECT_TRUE(poll_until(10s,
                         [&] {
                           return counts("connections").first >= 3000 &&
                                  counts("connections").second >= 50000 &&
                                  counts("processes").first >= 3000 &&
                                  counts("processes").second >= 50000;
                         }))
      << counts("connections").first << " " << counts("connections").second;
  EXPECT_EQ(c.flag(), NettopState::Yes);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (int fd : {server, listener}) ::close(fd);
}

}  // namespace
}  // namespace ot::audit
