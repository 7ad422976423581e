// The audit helper's hub under load, in one run:
//  - packets/s of a capture file written by the record builder (TCP flows over more than 65536
//    keys, DNS queries and answers, ClientHellos), read through libpcap's plain loop, and then
//    through the whole path: the file's packet source, the hub queue, the hub (decoding, flows,
//    names) and the broadcast to a client that drains the socket;
//  - event lines/s of a recording of eslogger lines through the parser, the hub and the client;
//  - the process's resident memory over the packet run, by halves (the target: flat, since
//    flows, DNS maps and deduplication are bounded).
// Usage: hub_bench [--packets=N] [--events=N]; by default 2,000,000 packets and 500,000 lines.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audit-helper/es_writer.hpp"
#include "audit-helper/eslog.hpp"
#include "audit-helper/hub.hpp"
#include "audit-helper/packet_build.hpp"
#include "audit-helper/server.hpp"
#include "platform/helper_socket.hpp"
#include "platform/packet_capture.hpp"
#include "platform/process_table.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = ot::audit_helper::packet_build;
using namespace ot::audit_helper;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kPid = 4000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Packet i of the stream: 256 connections at a time, each of 20 packets (SYN, a ClientHello
// for every fourth and other data both ways, FIN out, FIN in), so a stream of N packets opens
// N / 20 flows; and a DNS query and its answer every 50 packets.
pb::Bytes packet(std::uint64_t i, const pb::Bytes& hello) {
  constexpr std::uint64_t kActive = 256, kTurns = 20;
  const pb::Ipv4 local = {10, 0, 0, 1};
  if (i % 50 == 48 || i % 50 == 49) {
    const auto id = static_cast<std::uint16_t>(i / 50);
    const std::string name = "host" + std::to_string(i / 50 % 20000) + ".bench.test";
    const pb::Ipv4 resolver = {10, 0, 0, 53};
    const pb::Ipv4 answer = {198, 18, static_cast<std::uint8_t>(i / 50 >> 8),
                             static_cast<std::uint8_t>(i / 50)};
    if (i % 50 == 48) {
      return pb::pktap(true, kPid, "bench",
                       pb::ipv4(local, resolver, 17, pb::udp(40000, 53, pb::dns_query(id, name))));
    }
    return pb::pktap(
        false, kPid, "bench",
        pb::ipv4(resolver, local, 17, pb::udp(53, 40000, pb::dns_answer_a(id, name, answer, 60))));
  }
  const std::uint64_t flow = i / (kActive * kTurns) * kActive + i % kActive;
  const std::uint64_t turn = i / kActive % kTurns;
  const pb::Ipv4 remote = {198, static_cast<std::uint8_t>(18 + (flow >> 16)),
                           static_cast<std::uint8_t>(flow >> 8), static_cast<std::uint8_t>(flow)};
  const auto port = static_cast<std::uint16_t>(1024 + flow % 60000);
  auto out = [&](std::uint8_t flags, const pb::Bytes& payload) {
    return pb::pktap(
        true, kPid, "bench",
        pb::ipv4(local, remote, 6, pb::tcp(local, remote, port, 443, flags, 2, 2, payload)));
  };
  auto in = [&](std::uint8_t flags, const pb::Bytes& payload) {
    return pb::pktap(
        false, kPid, "bench",
        pb::ipv4(remote, local, 6, pb::tcp(remote, local, 443, port, flags, 2, 2, payload)));
  };
  if (turn == 0) return out(pb::kSyn, {});
  if (turn == 1) return out(pb::kAck, flow % 4 == 0 ? hello : pb::Bytes(100, 'd'));
  if (turn == kTurns - 2) return out(pb::kFin | pb::kAck, {});
  if (turn == kTurns - 1) return in(pb::kFin | pb::kAck, {});
  return turn % 2 ? out(pb::kAck, pb::Bytes(100, 'd')) : in(pb::kAck, pb::Bytes(1000, 'r'));
}

// A client of a real socket served by the registry, reading everything until the end marker.
struct Drain {
  std::shared_ptr<ClientRegistry> registry = ClientRegistry::create();
  std::atomic<std::uint64_t> lines = 0;
  std::thread reader;
  fs::path socket_path;

  explicit Drain(const fs::path& dir, std::uint32_t served) : socket_path(dir / "s") {
    auto listener = ot::platform::listen_helper_socket(socket_path, std::nullopt);
    if (!listener) {
      std::fprintf(stderr, "hub_bench: %s\n", listener.error().c_str());
      std::exit(1);
    }
    std::thread([r = registry, l = std::move(*listener), served]() mutable {
      r->accept_clients(l, served);
    }).detach();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
    while (registry->connected() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reader = std::thread([this, fd] {
      std::string buffer(1 << 20, '\0');
      std::string tail;
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        lines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        tail += chunk.substr(chunk.size() > 32 ? chunk.size() - 32 : 0);
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        if (tail.find("{\"t\":\"end\"}") != std::string::npos) break;
      }
      ::close(fd);
    });
  }
  void finish() {
    registry->broadcast_line("{\"t\":\"end\"}");
    reader.join();
  }
};

HubOptions hub_options(const ot::platform::ProcessTable* table, std::uint32_t served) {
  HubOptions o;
  o.served_uid = served;
  o.processes = table;
  o.user = ot::platform::UserEntry{"bench", "/home/bench"};
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t packets = 2'000'000, events = 500'000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--packets="))
      packets = std::stoull(a.substr(10));
    else if (a.starts_with("--events="))
      events = std::stoull(a.substr(9));
    else {
      std::fprintf(stderr, "usage: hub_bench [--packets=N] [--events=N]\n");
      return 2;
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("hub_bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::uint32_t served = ::geteuid() == 0 ? 4000 : ::geteuid();
  ot::platform::FakeProcessTable table;
  table.set(kPid, {"/usr/bin/bench", {1, served, served, "bench", 0, false}});

  // The capture file, its times from now on, as the hub's sweeps use the wall clock.
  const fs::path file = dir / "packets.pcap";
  const std::int64_t base = helper_now_ms();
  {
    auto writer = ot::platform::PktapFileWriter::create(file);
    if (!writer) return 1;
    const pb::Bytes hello = pb::tls_client_hello("www.bench.test");
    for (std::uint64_t i = 0; i < packets; ++i) {
      writer->write(base + static_cast<std::int64_t>(i / 1000), packet(i, hello));
    }
    if (!writer->finish()) return 1;
  }

  // libpcap's own loop over the file.
  double plain_seconds = 0;
  {
    auto source = ot::platform::open_capture_file(file);
    if (!source) return 1;
    ot::platform::CapturedPacket p;
    std::uint64_t n = 0;
    const auto start = Clock::now();
    while ((*source)->next(p, 262144) == ot::platform::CaptureRead::kPacket) ++n;
    plain_seconds = seconds_since(start);
    if (n != packets)
      std::fprintf(stderr, "hub_bench: read %llu of the file's packets\n",
                   static_cast<unsigned long long>(n));
  }

  // The whole path.
  double path_seconds = 0;
  long rss_first_half = 0, rss_second_half = 0;
  std::uint64_t packet_lines = 0;
  {
    Drain drain(dir, served);
    auto [sender, receiver] = make_queue<HubMessage>(kHubQueueMessages);
    std::atomic<std::uint64_t> handed = 0;
    std::atomic<bool> done = false;
    std::thread hub([&, r = std::move(receiver)]() mutable {
      run_hub(hub_options(&table, served), std::move(r),
              [&](const std::string& line) { drain.registry->broadcast_line(line); });
    });
    std::thread memory([&] {
      while (!done) {
        const long rss = resident_kib();
        auto& half = handed * 2 < packets ? rss_first_half : rss_second_half;
        half = std::max(half, rss);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto start = Clock::now();
    auto source = ot::platform::open_capture_file(file);
    if (!source) return 1;
    ot::platform::CapturedPacket p;
    while ((*source)->next(p, 262144) == ot::platform::CaptureRead::kPacket) {
      // Waits rather than drops, so every packet is measured.
      sender.send(HubMessage(PacketMessage{p.ts_ms, std::move(p.bytes)}));
      p.bytes = {};
      ++handed;
    }
    sender.reset();
    hub.join();
    drain.finish();
    path_seconds = seconds_since(start);
    done = true;
    memory.join();
    packet_lines = drain.lines;
  }

  // Event lines: a recording cycled through parser, hub and client.
  double event_seconds = 0;
  std::uint64_t event_out = 0;
  {
    table.set(3000, {"/opt/ombrel-terminal", {1, served, served, "ombrel-terminal", 0, false}});
    std::vector<std::string> recording;
    for (std::uint32_t k = 0; k < 20000; ++k) {
      const std::uint32_t pid = 5000 + k;
      const EsProcess child{pid, 3000, served, served, "/bin/cat", 0};
      recording.push_back(es_event_object(1'700'000'000'000 + k, 11, k, k, "fork",
                                          {{"child", es_process_object(child)}},
                                          {3000, 1, served, served, "/opt/ombrel-terminal", 0})
                              .dump());
      recording.push_back(
          es_event_object(
              1'700'000'000'000 + k, 10, k, k, "open",
              {{"file", es_file_object("/home/bench/f" + std::to_string(k))}, {"fflag", 1}}, child)
              .dump());
    }
    fs::create_directories(dir / "e");
    Drain drain(dir / "e", served);
    auto [sender, receiver] = make_queue<HubMessage>(kHubQueueMessages);
    std::thread hub([&, r = std::move(receiver)]() mutable {
      run_hub(hub_options(&table, served), std::move(r),
              [&](const std::string& line) { drain.registry->broadcast_line(line); });
    });
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < events; ++i) {
      if (auto event = parse_event_line(recording[i % recording.size()])) {
        sender.send(HubMessage(std::move(*event)));
      }
    }
    sender.reset();
    hub.join();
    drain.finish();
    event_seconds = seconds_since(start);
    event_out = drain.lines;
  }
  fs::remove_all(dir);

  const double plain_rate = static_cast<double>(packets) / plain_seconds;
  const double path_rate = static_cast<double>(packets) / path_seconds;
  std::printf("packets: %llu over %llu flows\n", static_cast<unsigned long long>(packets),
              static_cast<unsigned long long>(packets / 20));
  std::printf("libpcap loop:   %.0f packets/s\n", plain_rate);
  std::printf("whole path:     %.0f packets/s (%llu lines to the client), ratio %.2f\n", path_rate,
              static_cast<unsigned long long>(packet_lines), path_rate / plain_rate);
  std::printf("resident:       %ld KiB at most in the first half, %ld KiB in the second\n",
              rss_first_half, rss_second_half);
  std::printf("event lines:    %.0f lines/s (%llu lines to the client)\n",
              static_cast<double>(events) / event_seconds,
              static_cast<unsigned long long>(event_out));
  return 0;
}
