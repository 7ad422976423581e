// Host names from command lines and the host-name thread: tables for the two text functions,
// then the thread on a real audit.db, with a counting resolver and a clock the test moves, and
// (as root) with the system's resolver reading a hosts file the test binds over /etc/hosts.
#include "audit/host_names.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "audit/audit_dns.hpp"
#include "audit/audit_store.hpp"
#include "audit/audit_test_support.hpp"

namespace ot::audit {
namespace {

using Hosts = std::vector<std::string>;

// A name needs a dot and a last label of at least two letters: "host.c" and "host.c0m" fail, and
// so does "localhost". Addresses of both families pass as they are, but "1.2.3.4.5" is neither an
// address nor a name.
TEST(HostNames, IsHostName) {
  const std::pair<const char*, bool> cases[] = {
      {"example.com", true},   {"a.b.co", true},      {"192.0.2.1", true},
      {"::1", true},           {"2001:db8::1", true}, {"localhost", false},
      {"host.c", false},       {"host.c0m", false},   {"-x.com", false},
      {".x.com", false},       {"x.com.", false},     {"my_host.com", false},
      {"x.y", false},          {"ab", false},         {"1.2.3.4.5", false},
      {"exa mple.com", false}, {"EXAMPLE.COM", true}, {"a-b.example.org", true}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_host_name(text), expected) << text;
  // The limit is 253 characters: 249 + 4 passes and 250 + 4 = 254 does not. The single label of
  // 249 letters also shows that label length is not checked.
  EXPECT_TRUE(is_host_name(std::string(249, 'a') + ".com"));
  EXPECT_FALSE(is_host_name(std::string(250, 'a') + ".com"));
  // Takes an optional text and wants at least two letters, so one letter fails just as no value
  // does.
  EXPECT_TRUE(is_ascii_letters("ab"));
  EXPECT_FALSE(is_ascii_letters("a"));
  EXPECT_FALSE(is_ascii_letters("a1"));
  EXPECT_FALSE(is_ascii_letters(std::nullopt));
}

// Which arguments count depends on the program: the same "-h x" names a host for psql and nothing
// for ls, du or sort.
TEST(HostNames, FromCommandLines) {
  const std::pair<Hosts, Hosts> cases[] = {
      {{"/usr/bin/curl", "-s", "http://User@Example.COM:8080/x?y", "https://[2001:db8::1]:443/"},
       {"example.com", "2001:db8::1"}},
      {{"curl", "http://localhost:3000/"}, {"localhost"}},
      {{"curl", "http://bad_host/"}, {}},
      {{"ssh", "-p", "2222", "-i", "key.pem", "-l", "me", "build.example.org"},
       {"build.example.org"}},
      {{"ssh", "-J", "jump1.example.net,me@jump2.example.net:22", "target"},
       {"jump1.example.net", "jump2.example.net", "target"}},
      {{"ssh", "me@devbox", "uname"}, {"devbox"}},
      {{"ssh", "devbox", "other.example.com"}, {"devbox"}},  // one destination
      {{"ssh", "-h", "x.example.com"}, {"x.example.com"}},   // -h takes no value here
      {{"ssh", "--hostname", "x.example.com"}, {"x.example.com"}},
      {{"scp", "file.txt", "files.example.com:/tmp/"}, {"files.example.com"}},
      {{"rsync", "-a", "./", "backup.example.com:backups/"}, {"backup.example.com"}},
      {{"rsync", "-a", "http://x/", "c:/x"}, {}},
      {{"ping", "-c", "1", "a.example.com", "b.example.com"}, {"a.example.com", "b.example.com"}},
      {{"nc", "a.example.com", "80"}, {"a.example.com"}},
      {{"nc", "a.example.com", "b.example.com"}, {"a.example.com"}},
      {{"psql", "-h", "db.example.com", "-U", "me"}, {"db.example.com"}},
      {{"mysql", "--host", "db.example.com"}, {"db.example.com"}},
      {{"tool", "--host=API.example.com", "--hostname=x"}, {"api.example.com"}},
      {{"ls", "-h", "docs.example.com"}, {}},
      {{"du", "-h", "a.example.com"}, {}},
      {{"sort", "-h", "a.example.com"}, {}},
      {{"git", "push", "git@github.com:me/repo.git"}, {"github.com"}},
      {{"mosh", "box.local-net"}, {"box.local-net"}},
      {{"mosh", "box-1"}, {"box-1"}},
      {{"dig", "@8.8.8.8", "example.com"}, {"8.8.8.8"}},  // "@server" counts as taken
      {{"echo", "example.com"}, {}},
      {{"curl", "http://a.example.com/", "http://a.example.com/b"}, {"a.example.com"}},
      {{}, {}},
  };
  // The joined line only labels a failure; the function gets the separate arguments.
  for (const auto& [args, hosts] : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(hosts_from_command_line(args), hosts) << line;
  }
}

// A real audit.db with connection rows, and the thread run over a list of requests.
struct DnsFixture {
  // Declared first and so destroyed last: the database is closed before its directory is removed.
  test::TempDir dir;
  std::shared_ptr<core::Guarded<core::SqliteDb>> connection;
  // Starts at 1, so a test subtracts 1 to get the number of times the thread raised it.
  std::shared_ptr<std::atomic<std::uint64_t>> revision =
      std::make_shared<std::atomic<std::uint64_t>>(1);

  DnsFixture() {
    auto opened = open_audit_db((dir / "audit.db").string(), 1000);
    EXPECT_TRUE(opened);
    connection = std::make_shared<core::Guarded<core::SqliteDb>>(std::move(opened->db));
  }
  // Adds a connection and returns its id. The one text goes into both host and host_source, so
  // row("sni") is a connection already named "sni" from "sni", and row() has NULL in both.
  std::int64_t row(const char* host_source = nullptr) {
    auto db = connection->lock();
    auto s = db->prepare("INSERT INTO connections (pid, host, host_source) VALUES (1, ?1, ?1)");
    (void)s->bind_optional_text(
        1, host_source ? std::optional<std::string>(host_source) : std::nullopt);
    (void)s->run();
    return db->last_insert_rowid();
  }
  // "-" stands for a NULL column, while a missing row gives two empty strings, so an unnamed
  // connection cannot be mistaken for a wrong id.
  std::pair<std::string, std::string> host_of(std::int64_t id) {
    auto db = connection->lock();
    auto s = db->prepare("SELECT host, host_source FROM connections WHERE id = ?1");
    (void)s->bind_int64(1, id);
    if (!s->step().value_or(false)) return {};
    return {s->column_text(0).value_or("-"), s->column_text(1).value_or("-")};
  }
  // Starts no thread: the queue is filled and closed first, then the thread's function runs right
  // here and returns once the queue is drained. The results can be read as soon as run() returns.
  void run(std::vector<HostRequest> requests, Resolver resolver) {
    auto queue = std::make_shared<HostRequestQueue>();
    for (auto& r : requests) queue->send(std::move(r));
    queue->close();
    audit_dns_thread(queue, connection, revision, std::move(resolver));
  }
};

using Named = std::pair<std::string, std::string>;

// For valid literals only, since the parse result is dereferenced unchecked.
platform::NetAddress ip(const char* text) {
  return *platform::parse_ip_address(text);
}

TEST(HostNameThread, AnswersInOrderOfPreference) {
  DnsFixture f;
  std::map<std::string, int> forward_calls;
  int reverse_calls = 0;
  Resolver resolver;
  // Only build.example.org leads to the address the requests ask about, 198.51.100.10. The proxy
  // has another address, and any other name has none.
  resolver.forward = [&](const std::string& name) {
    ++forward_calls[name];
    if (name == "build.example.org") return std::vector{ip("198.51.100.10")};
    if (name == "proxy.example.org") return std::vector{ip("198.51.100.99")};
    return std::vector<platform::NetAddress>{};
  };
  resolver.reverse = [&](const platform::NetAddress& a) -> std::optional<std::string> {
    ++reverse_calls;
    if (a == ip("198.51.100.10")) return "rev.example.org";
    if (a == ip("198.51.100.11")) return "198.51.100.11";  // an address is no name
    return std::nullopt;
  };
  const auto loop4 = f.row(), loop6 = f.row(), confirmed = f.row(), single = f.row(), two = f.row(),
             literal = f.row(), nameless = f.row(), wire = f.row("sni"), again = f.row();
  // A command-line name that resolves to the address wins, even as the second candidate. Failing
  // that, a single candidate is taken unconfirmed, as for "single". With two unconfirmed ones the
  // choice would be a guess, so "two" and "again" get the reverse name.
  f.run({{{"build.example.org"}, ip("127.0.0.2"), loop4},
         {{}, ip("::1"), loop6},
         {{"proxy.example.org", "build.example.org"}, ip("198.51.100.10"), confirmed},
         {{"proxy.example.org"}, ip("198.51.100.10"), single},
         {{"proxy.example.org", "other.example.org"}, ip("198.51.100.10"), two},
         {{"198.51.100.7"}, ip("198.51.100.11"), literal},
         {{}, ip("203.0.113.1"), nameless},
         {{"build.example.org"}, ip("198.51.100.10"), wire},
         {{"proxy.example.org", "other.example.org"}, ip("198.51.100.10"), again}},
        resolver);
  EXPECT_EQ(f.host_of(loop4), Named("localhost", "loopback"));
  EXPECT_EQ(f.host_of(loop6), Named("localhost", "loopback"));
  EXPECT_EQ(f.host_of(confirmed), Named("build.example.org", "argv+dns"));
  EXPECT_EQ(f.host_of(single), Named("proxy.example.org", "argv"));
  EXPECT_EQ(f.host_of(two), Named("rev.example.org", "rdns"));
  // The candidate is itself an address and so is the reverse answer, so neither may become the
  // host and both columns stay NULL.
  EXPECT_EQ(f.host_of(literal), Named("-", "-"));
  EXPECT_EQ(f.host_of(nameless), Named("-", "-"));
  // The request alone would have given build.example.org, but a host that is already there is not
  // replaced.
  EXPECT_EQ(f.host_of(wire), Named("sni", "sni"));
  // Each name and address looked up once, the loopback ones never.
  EXPECT_EQ(forward_calls["build.example.org"], 1);
  EXPECT_EQ(forward_calls["proxy.example.org"], 1);
  EXPECT_EQ(forward_calls["other.example.org"], 1);
  EXPECT_EQ(reverse_calls, 3);
  // One step for each row that got a name: the two loopback ones, confirmed, single, two and
  // again. The three rows left as they were add nothing.
  EXPECT_EQ(f.revision->load(), 1u + 6u);
}

TEST(HostNameThread, CachesLastSixHundredSeconds) {
  DnsFixture f;
  int calls = 0;
  auto clock = std::chrono::steady_clock::time_point{};
  Resolver resolver;
  resolver.forward = [&](const std::string&) {
    ++calls;
    return std::vector{ip("198.51.100.10")};
  };
  // Replaces the thread's clock, so ten minutes pass without waiting.
  resolver.now = [&] { return clock; };
  auto queue = std::make_shared<HostRequestQueue>();
  std::thread thread([&] { audit_dns_thread(queue, f.connection, f.revision, resolver); });
  // Sets the clock after its own request is answered, so the argument is the time at which the
  // next request runs.
  auto ask = [&](std::chrono::milliseconds at) {
    const auto id = f.row();
    // The clock moves only between requests: wait until the last one is answered.
    queue->send({{"build.example.org"}, ip("198.51.100.10"), id});
    // Waits at most 500 times 10 ms, so a request that is never answered fails the test and does
    // not hang it.
    for (int i = 0; i < 500 && f.host_of(id).first != "build.example.org"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    clock = std::chrono::steady_clock::time_point{} + at;
  };
  // The three requests run at 0, 599'999 and 600'000 ms: the first looks the name up, the second
  // uses the cache and the third looks it up again. The last argument has no request after it.
  ask(std::chrono::milliseconds(599'999));
  ask(std::chrono::milliseconds(600'000));
  ask(std::chrono::milliseconds(600'000));
  // The thread returns only once the queue is closed, so the join has to come second.
  queue->close();
  thread.join();
  EXPECT_EQ(calls, 2);  // at 0 and again at 600 s
}

TEST(HostNameThread, SystemResolverReadsAHostsFile) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: binds a hosts file in a private mount namespace";
  DnsFixture f;
  // Made before the fork, so that parent and child use the same ids.
  const auto confirmed = f.row(), reversed = f.row();
  test::write_file(f.dir / "hosts",
                   "127.0.0.1 localhost\n198.51.100.10 build.example.org\n"
                   "198.51.100.20 rev.example.org\n");
  // The mounts are done in a child, so this process and the tests after it keep their own view of
  // /etc/hosts.
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters: first a mount namespace of its own, then all mounts made private so that
    // nothing spreads back, and only then the bind. A failure leaves with status 3, which the
    // parent reports. The child uses _exit, which runs no destructors, so it does not delete the
    // directory the parent still needs.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((f.dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(3);
    }
    // The empty Resolver has no functions set, so the thread falls back to the system's lookups.
    f.run({{{"build.example.org"}, ip("198.51.100.10"), confirmed},
           {{}, ip("198.51.100.20"), reversed}},
          {});
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit status has a meaning only if the child ended by itself and not by a signal, so this
  // is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The parent reads from the database file what the child stored there.
  EXPECT_EQ(f.host_of(confirmed), Named("build.example.org", "argv+dns"));
  EXPECT_EQ(f.host_of(reversed), Named("rev.example.org", "rdns"));
}

}  // namespace
}  // namespace ot::audit
