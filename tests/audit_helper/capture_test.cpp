// The capture thread on its three kinds of source: a capture file read through the real
// libpcap, a fake of the wrong link type, and live capture (refused without root; as root, a
// real connection of another user's process on loopback, read back as flow lines).
#include "audit-helper/capture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "audit-helper/packet_build.hpp"
#include "audit_helper/helper_process.hpp"
#include "support/test_support.hpp"

namespace ot::audit_helper {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace pb = packet_build;

// Runs run_pktap on a thread of its own and gives the test its two outputs: the queue of hub
// messages and the pktap status. A test changes params first, then calls start(), then reads the
// receiver or polls the status.
struct Capture {
  // Shared with the capture thread, which holds its own reference, so the state lives on for a
  // thread still running when the test's Capture is gone.
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  // Empty until start() creates the queue; receiving before that would dereference an empty
  // optional.
  std::optional<Receiver<HubMessage>> receiver;
  HelperParams params;

  Capture() {
    state->served_uid = 501;
    state->registry = ClientRegistry::create();
    // An hour is far beyond the waits in these tests, so a failed status stays in place to be
    // read. A test that wants a retry shortens the pause.
    params.capture_open_pause = 1h;
    params.capture_read_pause = 1h;
  }
  void start() {
    auto [sender, r] = make_queue<HubMessage>(1024);
    receiver.emplace(std::move(r));
    // The lambda holds copies of the state pointer and the parameters and owns the sender; it does
    // not capture this. Later changes to params therefore do not reach the thread. It is mutable
    // so that the sender can be moved on into run_pktap.
    std::thread([s = state, h = std::move(sender), p = params]() mutable {
      run_pktap(s, std::move(h), p);
    }).detach();
  }
  // Returns a copy made under the lock, so state and detail belong to the same moment. Two
  // separate calls may see two different statuses.
  ComponentStatus pktap() {
    std::lock_guard lock(state->status_mutex);
    return state->status.pktap;
  }
  // Samples the status every 10 ms and returns at the first match. A state that comes and goes
  // between two samples can be missed, so wait only for words that last.
  bool reaches(const std::string& word, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pktap().state == word) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(Capture, CaptureFileReadThroughLibpcap) {
  test::TempDir dir;
  const auto file = dir / "capture.pcap";
  std::vector<platform::CapturedPacket> packets;
  // Payloads grow from 0 to 19 bytes and times advance by 7 ms, so each packet differs from the
  // others and a lost or reordered one fails the comparison; packet 3 carries time 1700000000021.
  // The first packet also covers an empty UDP payload.
  for (int i = 0; i < 20; ++i) {
    const auto ip = pb::ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 17,
                             pb::udp(1000, 2000, pb::Bytes(static_cast<std::size_t>(i), 'u')));
    packets.push_back({1'700'000'000'000 + i * 7, pb::pktap(i % 2 == 0, 42, "tool", ip)});
  }
  ASSERT_TRUE(platform::write_pktap_file(file, packets));
  Capture capture;
  // The path is captured by value because the source is opened later, on the capture thread.
  capture.params.packet_source = [file] { return platform::open_capture_file(file); };
  capture.start();
  for (const auto& expected : packets) {
    HubMessage message;
    ASSERT_EQ(capture.receiver->receive(message, std::chrono::steady_clock::now() + 10s),
              Receive::kValue);
    const auto& packet = std::get<PacketMessage>(message);
    EXPECT_EQ(packet.ts, expected.ts_ms);
    EXPECT_EQ(packet.bytes, expected.bytes);
  }
  // The file's end is a read failure, reported as such.
  EXPECT_TRUE(capture.reaches("failed"));
}

// Opens without trouble but reports a link type the capture thread refuses. The status is expected
// to name the link type, not the text from error().
class FakeSource : public platform::PacketSource {
 public:
  int link_type() const override { return 1; }
  platform::CaptureRead next(platform::CapturedPacket&, std::size_t) override {
    return platform::CaptureRead::kError;
  }
  std::string error() const override { return "unused"; }
};

TEST(Capture, WrongLinkTypeOrNoSourceFailsAndRetries) {
  Capture capture;
  std::atomic<int> opens = 0;
  // Short enough for the second open to come soon, yet many 10 ms samples long, so the first
  // failure's detail can be read before the retry replaces it.
  capture.params.capture_open_pause = 300ms;
  capture.params.packet_source = [&opens]() -> platform::PacketSourceResult {
    if (++opens == 1) return std::make_unique<FakeSource>();
    return std::unexpected(std::string("no such device\nhere"));
  };
  capture.start();
  ASSERT_TRUE(capture.reaches("failed"));
  EXPECT_EQ(capture.pktap().detail, "pktap gave link type 1, expected PKTAP");
  // Polls the detail, since the state reads "failed" after both attempts and cannot tell them
  // apart. The loop gives up after 500 waits of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && capture.pktap().detail != "no such devicehere"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The line break in the source's message is dropped, not turned into a space, which is why the
  // two words run together.
  EXPECT_EQ(capture.pktap().detail, "no such devicehere");
  // A lower bound, because further retries may have happened by now.
  EXPECT_GE(opens.load(), 2);
}

// A live-like source that names a packet's owner and reports a dual-stack socket's end: the
// capture thread passes the owner with the packet, and the end as the addresses its packets
// carry (IPv4 for IPv4-mapped ends, IPv6 as it is), with its note in the status.
class KernelNamingSource : public platform::PacketSource {
 public:
  int link_type() const override { return platform::kLinkTypePktapDevice; }
  std::string attribution_note() const override { return "a note\non sources"; }
  platform::CaptureRead next(platform::CapturedPacket& packet, std::size_t) override {
    // Call 0 yields the packet, calls 1 and 2 the two socket ends, and later calls time out, which
    // leaves the thread running for the status check at the end of the test.
    const int step = step_++;
    switch (step) {
      case 0:
        packet.ts_ms = 5;
        packet.bytes = {1, 2, 3};
        packet.owner = platform::PacketOwner{77, 4721};
        return platform::CaptureRead::kPacket;
      case 1:
      case 2: {
        platform::ClosedSocket closed;
        closed.pid = 77;
        closed.end.proto = 6;
        closed.end.v6 = true;
        closed.end.local = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
        // step_ has already been advanced, so 2 here means case 1: the first end has the mapped
        // address on both sides, and the second has the remote 2001:db8::2.
        closed.end.remote = step_ == 2
                                ? closed.end.local
                                : std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                               0,    0,    0,    0,    0, 0, 0, 2};
        closed.end.local_port = 40000;
        closed.end.remote_port = 443;
        closed.bytes_sent = 80;
        closed.bytes_received = 413696;
        packet.ts_ms = 6;
        packet.closed = closed;
        return platform::CaptureRead::kClosed;
      }
      default:
        return platform::CaptureRead::kTimeout;
    }
  }
  std::string error() const override { return "unused"; }

 private:
  int step_ = 0;
};

TEST(Capture, OwnersAndSocketEndsReachTheHub) {
  Capture capture;
  capture.params.packet_source = []() -> platform::PacketSourceResult {
    return std::make_unique<KernelNamingSource>();
  };
  capture.start();
  HubMessage message;
  const auto receive = [&] {
    return capture.receiver->receive(message, std::chrono::steady_clock::now() + 10s);
  };
  ASSERT_EQ(receive(), Receive::kValue);
  // A reference into message, which the next receive() overwrites, so its checks must come before
  // that call. The socket ends below are copied out instead.
  const auto& packet = std::get<PacketMessage>(message);
  EXPECT_EQ(packet.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(packet.owner, (std::pair<std::int32_t, std::uint32_t>{77, 4721}));
  ASSERT_EQ(receive(), Receive::kValue);
  const auto mapped = std::get<SocketEnded>(message);
  EXPECT_EQ(mapped.pid, 77);
  EXPECT_EQ(address_text(mapped.local), "127.0.0.1");
  EXPECT_EQ(address_text(mapped.remote), "127.0.0.1");
  EXPECT_EQ(mapped.received, 413696u);
  EXPECT_EQ(mapped.sent, 80u);
  EXPECT_EQ(mapped.remote_port, 443);
  ASSERT_EQ(receive(), Receive::kValue);
  const auto v6 = std::get<SocketEnded>(message);
  EXPECT_EQ(address_text(v6.remote), "2001:db8::2");
  EXPECT_TRUE(v6.remote.v6);
  EXPECT_EQ(capture.pktap().state, "running");
  EXPECT_EQ(capture.pktap().detail, "a noteon sources");
}

const std::string kHelper = OT_HELPER_BIN;
constexpr unsigned kServed = 4721;

// Status lines from the helper until the capture component shows a word other than "starting".
std::optional<json> capture_state(test::StreamClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The one-second limit on each line lets the loop look at the overall deadline again when the
    // helper is silent.
    const auto line = client.next_line(1s);
    if (!line) continue;
    const json v = json::parse(*line);
    if (v["t"] == "status" && v["pktap"] != "starting") return v;
  }
  return std::nullopt;
}

TEST(Capture, LiveCaptureWithoutRootFailsWithLibpcapsText) {
  test::TempDir dir;
  // The helper may run as another uid than the one that made the folder, and it needs write access
  // there to create its socket.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const auto sock = dir / "s";
  std::vector<std::string> argv = {kHelper, "--uid", std::to_string(kServed), "--sock",
                                   sock.string()};
  // When the tests run as root, setpriv drops the helper to the served uid with no extra groups,
  // so that capture is refused in this case too.
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid", std::to_string(kServed), "--regid",
                               std::to_string(kServed), "--clear-groups", "--"});
  }
  test::Program helper(argv);
  auto client = test::StreamClient::connect(sock, 10s);
  ASSERT_TRUE(client);
  const auto status = capture_state(*client);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["pktap"], "failed");
  const std::string detail = (*status)["pktap_detail"];
  EXPECT_NE(detail.find("not permitted"), std::string::npos) << detail;
}

// A loopback server of the test's own; the served user's bash connects, sends 100 bytes, reads
// the 5-byte answer and closes. (Its pauses let the socket index, rebuilt at most every 200 ms,
// see the connection whatever other tests do on loopback meanwhile.)
TEST(Capture, LiveFlowOfAnotherUsersProcess) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: captures live and runs a process as another uid";
  test::TempDir dir;
  const auto sock = dir / "s";
  test::Program helper({kHelper, "--uid", std::to_string(kServed), "--sock", sock.string()});
  auto client = test::StreamClient::connect(sock, 10s);
  ASSERT_TRUE(client);
  const auto status = capture_state(*client);
  ASSERT_TRUE(status);
  ASSERT_EQ((*status)["pktap"], "running") << status->dump();

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname reads it back
  // for the client's command.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  std::thread server([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    std::string got;
    char buffer[256];
    // TCP may deliver the 100 bytes in pieces, so one read is not enough.
    while (got.size() < 100) {
      const ssize_t n = ::read(peer, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    (void)::write(peer, "hello", 5);
    // Reads until the client closes, so the client's side ends the connection first and the flow
    // is closed by its FIN.
    while (::read(peer, buffer, sizeof buffer) > 0) {
    }
    ::close(peer);
  });
  // The format %0100d pads 0 to 100 digits, which gives the 100 bytes sent. The last sleep keeps
  // bash alive for a second after it closes the socket. setpriv replaces itself with bash, so the
  // pid taken below is that of the process owning the connection.
  test::Program user({"/usr/bin/setpriv", "--reuid", std::to_string(kServed), "--regid",
                      std::to_string(kServed), "--clear-groups", "--", "/bin/bash", "-c",
                      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                          "; sleep 0.5; printf '%0100d' 0 >&3; read -r -n 5 reply <&3; sleep 0.5;"
                          " exec 3>&-; sleep 1"});
  const auto user_pid = user.pid();

  std::optional<json> open, close;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!close && std::chrono::steady_clock::now() < deadline) {
    const auto line = client->next_line(1s);
    if (!line) continue;
    const json v = json::parse(*line);
    // Loopback also carries other traffic. Matching the remote port keeps the client's view of
    // this connection; the server's view has the client's own port as its remote one and is passed
    // over.
    if (!v.contains("rport") || v["rport"] != port) continue;
    if (v["t"] == "flow_open") open = v;
    if (v["t"] == "flow_close") close = v;
  }
  EXPECT_EQ(user.finish(10s).status, 0);
  server.join();
  ::close(listener);
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["pid"], user_pid);
  EXPECT_EQ((*open)["comm"], "bash");
  EXPECT_EQ((*open)["lip"], "127.0.0.1");
  ASSERT_TRUE(close);
  EXPECT_EQ((*close)["why"], "fin");
  // Counted from the client's side and without headers: 100 digits out, and the 5 bytes of "hello"
  // in.
  EXPECT_EQ((*close)["out"], 100);
  EXPECT_EQ((*close)["in"], 5);
}

}  // namespace
}  // namespace ot::audit_helper
