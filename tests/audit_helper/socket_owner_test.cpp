// The live helper names each packet's process at the moment its socket is used, as root: 200
// lookups by separate short-lived `getent` processes of the served user, to a resolver in a
// network namespace of the test's own, each tied to its own process (and, with the kernel
// programs turned off, the loss of the /proc index reported rather than failed); and a 404 KB
// HTTPS download on loopback whose flow carries every byte the socket received.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audit_helper/helper_process.hpp"
#include "support/net_namespace.hpp"
#include "support/test_support.hpp"

namespace ot::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kLookups = 200;
constexpr std::size_t kDownloadBytes = 404 * 1024;
constexpr std::string_view kKernelOwners = "socket owners from kernel programs (eBPF)";

#define REQUIRE_ROOT()  \
  if (::geteuid() != 0) \
  GTEST_SKIP() << "needs root: captures live and runs processes as another uid"

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A live helper serving uid, with a client that has seen the capture start.
struct LiveHelper {
  TempDir dir;
  std::optional<Program> program;
  std::optional<StreamClient> client;
  json status;

  LiveHelper(unsigned uid, bool kernel_programs) {
    std::vector<std::string> argv = {kHelper, "--uid", std::to_string(uid), "--sock",
                                     (dir / "s").string()};
    if (!kernel_programs) argv.insert(argv.begin(), {"/usr/bin/env", "OT_CAPTURE_NO_BPF=1"});
    program.emplace(argv);
    if (auto connected = StreamClient::connect(dir / "s", 10s))
      client.emplace(std::move(*connected));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (client && std::chrono::steady_clock::now() < deadline) {
      const auto line = client->next_line(1s);
      if (!line) continue;
      const json v = json::parse(*line);
      if (v["t"] == "status" && v["pktap"] != "starting") {
        status = v;
        break;
      }
    }
  }
  bool running() const { return status.is_object() && status["pktap"] == "running"; }
  // The capture's note on where packets' processes come from.
  std::string note() const { return status.value("pktap_detail", std::string()); }
};

// A resolver in a namespace of the test's own, behind a veth pair on a /30 of the documentation
// range that no other link of this machine uses. It answers A queries with 203.0.113.7 and
// others with no answer.
class Resolver {
 public:
  Resolver() {
    if (!peer_.ok()) return;
    link_ = "otq" + std::to_string(::getpid() % 100000);
    for (int k = ::getpid() % 60, tries = 0; tries < 60; ++tries, k = (k + 1) % 60) {
      host_ = "198.51.100." + std::to_string(4 * k + 1);
      address_ = "198.51.100." + std::to_string(4 * k + 2);
      if (!sh("ip -4 addr | grep -qw " + address_ + " || ip -4 addr | grep -qw " + host_)) break;
    }
    if (!sh("ip link add " + link_ + "a type veth peer name " + link_ + "b netns " +
            std::to_string(peer_.pid())) ||
        !sh("ip addr add " + host_ + "/30 dev " + link_ + "a && ip link set " + link_ + "a up") ||
        !peer_.in("ip addr add " + address_ + "/30 dev " + link_ + "b && ip link set " + link_ +
                  "b up")) {
      return;
    }
    const auto ready = dir_ / "ready";
    write_file(dir_ / "resolver.py", R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
open(sys.argv[2], "w").close()
while True:
    q, peer = s.recvfrom(512)
    if len(q) < 17:
        continue
    i = 12
    while i < len(q) and q[i] != 0:
        i += q[i] + 1
    if i + 5 > len(q):
        continue
    qtype = int.from_bytes(q[i + 1:i + 3], "big")
    answer = b""
    if qtype == 1:
        answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes([203, 0, 113, 7])
    head = q[:2] + b"\x81\x80\x00\x01" + (b"\x00\x01" if answer else b"\x00\x00") + b"\x00" * 4
    s.sendto(head + q[12:i + 5] + answer, peer)
)");
    server_.emplace(std::vector<std::string>{
        "/usr/bin/nsenter", "-t", std::to_string(peer_.pid()), "-n", "/usr/bin/python3",
        (dir_ / "resolver.py").string(), address_, ready.string()});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ok_ = std::filesystem::exists(ready);
  }
  ~Resolver() {
    server_.reset();
    if (!link_.empty()) sh("ip link del " + link_ + "a");
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  PeerNamespace peer_;
  std::string link_, host_, address_;
  std::optional<Program> server_;
  bool ok_ = false;
};

struct LookupRun {
  std::map<int, std::string> names;          // getent pid -> the name it looked up
  std::set<int> flows;                       // pids given resolver flows
  std::set<int> others;                      // of those, the pids that were no getent's
  std::map<int, std::set<std::string>> dns;  // pid -> names of its dns lines
  int failed = 0;                            // lookups getent itself reported failed
};

// 200 lookups, one `getent hosts` process each, as uid, through a private resolv.conf naming the
// resolver; the helper's lines read until each has its flow or the time is up.
LookupRun run_lookups(LiveHelper& helper, const Resolver& resolver, unsigned uid,
                      std::chrono::seconds settle) {
  TempDir dir;
  write_file(dir / "resolv.conf",
             "nameserver " + resolver.address() + "\noptions timeout:2 attempts:2\n");
  const auto pids = dir / "pids";
  const std::string script =
      "mount --bind " + (dir / "resolv.conf").string() + " /etc/resolv.conf || exit 90\n" +
      "i=0; while [ $i -lt " + std::to_string(kLookups) + " ]; do i=$((i+1))\n" +
      "  /usr/bin/setpriv --reuid " + std::to_string(uid) + " --regid " + std::to_string(uid) +
      " --clear-groups /usr/bin/getent hosts q$i.lookup.test >/dev/null & p=$!\n" +
      "  wait $p; echo \"$p q$i.lookup.test $?\"\ndone\n";
  Program lookups({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script},
                  false, pids.string());
  LookupRun run;
  std::optional<int> exit_status;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  const auto all_seen = [&] {
    if (!exit_status || run.names.empty()) return false;
    for (const auto& [pid, name] : run.names) {
      if (!run.flows.contains(pid) || !run.dns[pid].contains(name)) return false;
    }
    return true;
  };
  while (std::chrono::steady_clock::now() < deadline && !all_seen()) {
    if (!exit_status) {
      exit_status = lookups.wait_exit(1ms);
      if (exit_status) {
        std::istringstream in(read_file(pids));
        int pid = 0, status = 0;
        std::string name;
        while (in >> pid >> name >> status) {
          run.names[pid] = name;
          run.failed += status != 0;
        }
        // What the capture and the hub still hold arrives within seconds of the last lookup,
        // however loaded the machine.
        deadline = std::min(deadline, std::chrono::steady_clock::now() + settle);
      }
    }
    const auto line = helper.client->next_line(100ms);
    if (!line) continue;
    const json v = json::parse(*line);
    if (v["t"] == "flow_open" && v["rip"] == resolver.address() && v["rport"] == 53) {
      run.flows.insert(v["pid"].get<int>());
    } else if (v["t"] == "dns") {
      run.dns[v["pid"].get<int>()].insert(v["name"].get<std::string>());
    }
  }
  EXPECT_EQ(exit_status, 0) << read_file(pids);
  for (const int pid : run.flows) {
    if (!run.names.contains(pid)) run.others.insert(pid);
  }
  return run;
}

// How many lookups were tied to their own process, for a report.
int attributed(const LookupRun& run) {
  int n = 0;
  for (const auto& [pid, name] : run.names) {
    n += run.flows.contains(pid) && run.dns.contains(pid) && run.dns.at(pid).contains(name);
  }
  return n;
}

TEST(LiveAttribution, EachLookupIsTiedToItsOwnShortLivedProcess) {
  REQUIRE_ROOT();
  constexpr unsigned kServed = 4731;
  Resolver resolver;
  if (!resolver.ok()) GTEST_SKIP() << "can't make a namespace with a resolver";
  LiveHelper helper(kServed, true);
  ASSERT_TRUE(helper.running()) << helper.status.dump();
  // Without tracefs mounted too: the programs attach by name.
  ASSERT_EQ(helper.note(), kKernelOwners);
  const LookupRun run = run_lookups(helper, resolver, kServed, 15s);
  ASSERT_EQ(run.names.size(), static_cast<std::size_t>(kLookups));
  EXPECT_EQ(run.failed, 0);
  EXPECT_TRUE(run.others.empty()) << "resolver flows of processes that made no lookup: "
                                  << run.others.size();
  std::vector<std::string> missing;
  for (const auto& [pid, name] : run.names) {
    if (!run.flows.contains(pid)) {
      missing.push_back(std::to_string(pid) +
                        (run.dns.contains(pid) ? " (no flow)" : " (nothing)"));
    } else if (!run.dns.contains(pid) || !run.dns.at(pid).contains(name)) {
      missing.push_back(std::to_string(pid) + " (no answer for " + name + ")");
    }
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << kLookups << ": " << join(missing);
}

// Without the kernel programs the /proc index, rebuilt at most every 200 ms, misses most of these
// processes: the run says how many it kept, and only that the fallback is named is checked.
TEST(LiveAttribution, WithoutKernelProgramsTheLossIsReported) {
  REQUIRE_ROOT();
  constexpr unsigned kServed = 4733;
  Resolver resolver;
  if (!resolver.ok()) GTEST_SKIP() << "can't make a namespace with a resolver";
  LiveHelper helper(kServed, false);
  ASSERT_TRUE(helper.running()) << helper.status.dump();
  EXPECT_NE(helper.note().find("socket owners from /proc (fallback: "), std::string::npos)
      << helper.note();
  const LookupRun run = run_lookups(helper, resolver, kServed, 3s);
  ASSERT_EQ(run.names.size(), static_cast<std::size_t>(kLookups));
  const int kept = attributed(run);
  RecordProperty("lookups_attributed_without_kernel_programs", kept);
  std::cout << "without the kernel programs " << kept << " of " << kLookups
            << " lookups were tied to their process; " << run.others.size()
            << " resolver flows went to processes that made none\n";
}

// A free loopback TCP port, for a server that takes a port number.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(LiveAttribution, HttpsDownloadsFlowCarriesAllItsBytes) {
  REQUIRE_ROOT();
  constexpr unsigned kServed = 4732;
  TempDir dir;
  std::filesystem::create_directory(dir / "www");
  {
    std::mt19937 random(7);
    std::string body(kDownloadBytes, '\0');
    for (auto& c : body) c = static_cast<char>(random());
    write_file(dir / "www" / "file.bin", body);
  }
  ASSERT_EQ(run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                         "-days", "1", "-subj", "/CN=localhost", "-keyout",
                         (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()})
                .status,
            0);
  const int port = free_port();
  Program server({"/bin/sh", "-c",
                  "cd " + (dir / "www").string() +
                      " && exec /usr/bin/openssl s_server -accept 127.0.0.1:" +
                      std::to_string(port) + " -WWW -quiet -cert " + (dir / "cert.pem").string() +
                      " -key " + (dir / "key.pem").string()});
  bool serving = false;
  for (int i = 0; i < 100 && !serving; ++i) {
    serving = sh("curl -k -s -o /dev/null --max-time 2 https://127.0.0.1:" + std::to_string(port) +
                 "/file.bin");
    if (!serving) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(serving);

  LiveHelper helper(kServed, true);
  ASSERT_TRUE(helper.running()) << helper.status.dump();
  // From /proc a process as short-lived as this curl is often gone before its packets are named,
  // and the final counts come only from the kernel programs: they must run here.
  ASSERT_EQ(helper.note(), kKernelOwners);
  Program curl({"/usr/bin/setpriv", "--reuid", std::to_string(kServed), "--regid",
                std::to_string(kServed), "--clear-groups", "--", "/usr/bin/curl", "-k", "-s", "-o",
                "/dev/null", "-w", "%{size_download}",
                "https://127.0.0.1:" + std::to_string(port) + "/file.bin"});
  const int curl_pid = curl.pid();
  const auto got = curl.finish(20s);
  ASSERT_EQ(got.status, 0) << got.err;
  ASSERT_EQ(got.out, std::to_string(kDownloadBytes));

  // The flow's last close line holds its final counts; a later one may raise the first.
  std::optional<json> open, close;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = helper.client->next_line(200ms);
    if (!line) {
      if (close) break;
      continue;
    }
    const json v = json::parse(*line);
    if (v.value("pid", 0) != curl_pid || v.value("rport", 0) != port) continue;
    if (v["t"] == "flow_open") open = v;
    if (v["t"] == "flow_close") close = v;
  }
  ASSERT_TRUE(open) << "the download's connection was missed";
  EXPECT_EQ((*open)["comm"], "curl");
  ASSERT_TRUE(close);
  EXPECT_EQ((*close)["why"], "fin");
  // The body, the handshake with its certificate, the headers and the TLS records' framing.
  const auto in = (*close)["in"].get<std::uint64_t>();
  EXPECT_GE(in, kDownloadBytes);
  EXPECT_LE(in, kDownloadBytes + 16 * 1024);
  EXPECT_GT((*close)["out"].get<std::uint64_t>(), 100u);
}

}  // namespace
}  // namespace ot::test
