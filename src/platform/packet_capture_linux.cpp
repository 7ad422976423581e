// Capture through libpcap: the "any" device turned into PKTAP records, savefiles read and written.
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/kernel_socket_index.hpp"
#include "platform/packet_capture.hpp"
#include "platform/socket_events_bpf.hpp"
#include "platform/socket_owners.hpp"
#include "platform/tcp_close_watch.hpp"

namespace ot::platform {
namespace {

constexpr int kSnapLength = 4096;
constexpr int kBufferBytes = 16 * 1024 * 1024;
constexpr int kReadTimeoutMs = 100;
constexpr std::size_t kCookedHeader = 16;  // DLT_LINUX_SLL
constexpr int kLinkRaw = 12;

struct PcapClose {
  void operator()(pcap_t* p) const { pcap_close(p); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapClose>;

std::int64_t stamp_ms(const pcap_pkthdr& header) {
  return static_cast<std::int64_t>(header.ts.tv_sec) * 1000 + header.ts.tv_usec / 1000;
}

// A libpcap handle read as it is.
class FileSource : public PacketSource {
 public:
  explicit FileSource(PcapHandle handle) : handle_(std::move(handle)) {}
  int link_type() const override { return pcap_datalink(handle_.get()); }
  CaptureRead next(CapturedPacket& packet, std::size_t max_bytes) override {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int r = pcap_next_ex(handle_.get(), &header, &data);
    if (r == 0 || (r == 1 && (!header || !data))) return CaptureRead::kTimeout;
    if (r != 1) return CaptureRead::kError;
    packet.ts_ms = stamp_ms(*header);
    packet.bytes.assign(data, data + std::min<std::size_t>(header->caplen, max_bytes));
    return CaptureRead::kPacket;
  }
  std::string error() const override { return pcap_geterr(handle_.get()); }

 protected:
  PcapHandle handle_;
};

// Every interface, cooked: each IP packet gets the capture header of its socket's process.
// Packets go out in the order they were read. A packet whose socket the kernel's events don't
// name yet waits at the head of the line: its socket's event may still be on its way (an
// unconnected UDP socket is named after its first send, a blocking connect at its handshake's
// end), and letting later packets pass would reorder a flow.
class LiveSource : public FileSource {
 public:
  explicit LiveSource(PcapHandle handle) : FileSource(std::move(handle)) {
    if (auto kernel = KernelSocketEvents::open()) {
      kernel_.emplace(std::move(*kernel));
      note_ = kernel_->sends_seen()
                  ? "socket owners from kernel programs (eBPF)"
                  : "socket owners from kernel programs (eBPF); unconnected UDP sockets' owners "
                    "from /proc (this kernel reports no sends)";
    } else {
      note_ = "socket owners from /proc (fallback: " + kernel.error() + ")";
      // The final counts can still come from the kernel's socket destroy reports.
      if (auto watch = TcpCloseWatch::open()) close_watch_.emplace(std::move(*watch));
    }
  }
  int link_type() const override { return kLinkTypePktapDevice; }
  std::string attribution_note() const override { return note_; }
  std::uint64_t lost_socket_reports() const override { return kernel_ ? kernel_->lost() : 0; }

  CaptureRead next(CapturedPacket& packet, std::size_t max_bytes) override {
    for (;;) {
      const auto now = Clock::now();
      read_kernel(now);
      release(now, max_bytes);
      if (!ready_.empty()) {
        packet = std::move(ready_.front());
        ready_.pop_front();
        return packet.closed ? CaptureRead::kClosed : CaptureRead::kPacket;
      }
      pcap_pkthdr* header = nullptr;
      const u_char* data = nullptr;
      const int r = pcap_next_ex(handle_.get(), &header, &data);
      if (r == 0 || (r == 1 && (!header || !data))) return CaptureRead::kTimeout;
      if (r != 1) return CaptureRead::kError;
      const std::size_t caplen = header->caplen;
      if (caplen <= kCookedHeader) return CaptureRead::kTimeout;
      const std::uint16_t packet_type = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
      const std::uint16_t hardware = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
      const std::uint16_t protocol = static_cast<std::uint16_t>((data[14] << 8) | data[15]);
      if (protocol != 0x0800 && protocol != 0x86DD) return CaptureRead::kTimeout;
      const std::span<const std::uint8_t> ip(data + kCookedHeader, caplen - kCookedHeader);
      const std::int64_t ts = stamp_ms(*header);
      if (hardware == kLoopbackHardware) {
        // On loopback both ends are local sockets: the packet once as received (libpcap hands
        // over only that copy) makes one record for the sender and one for the receiver.
        if (packet_type != 0) return CaptureRead::kTimeout;
        hold(ip, 2, ts, now);
        hold(ip, 1, ts, now);
      } else {
        // Sent by this host: outbound; addressed to it (directly, broadcast or multicast):
        // inbound; another host's: neither.
        hold(ip, packet_type == 4 ? 2 : packet_type <= 2 ? 1 : 0, ts, now);
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint16_t kLoopbackHardware = 772;
  static constexpr auto kHoldFor = std::chrono::milliseconds(250);
  static constexpr std::size_t kHeldMost = 8192;

  struct Held {
    std::vector<std::uint8_t> ip;  // empty for a socket's end
    std::uint32_t flags = 0;
    std::int64_t ts = 0;
    std::optional<SocketEnd> end;
    Clock::time_point arrived;
    std::optional<ClosedSocket> closed;
  };

  void hold(std::span<const std::uint8_t> ip, std::uint32_t flags, std::int64_t ts,
            Clock::time_point now) {
    held_.push_back(Held{std::vector<std::uint8_t>(ip.begin(), ip.end()), flags, ts,
                         flags == 0 ? std::nullopt : socket_end(ip, flags == 2), now,
                         std::nullopt});
  }

  // Behind the packets read so far, so that a flow's packets reach it before its end.
  void hold_end(ClosedSocket closed, Clock::time_point now) {
    Held h;
    h.arrived = now;
    h.closed = std::move(closed);
    held_.push_back(std::move(h));
  }

  void read_kernel(Clock::time_point now) {
    if (close_watch_) read_close_watch(now);
    if (!kernel_) return;
    events_.clear();
    if (!kernel_->drain(events_)) return;
    for (const auto& event : events_) {
      index_.apply(event, now);
      if (event.kind == KernelSocketEvent::Kind::kClose) {
        hold_end(ClosedSocket{event.pid, event.end, event.bytes_sent, event.bytes_received}, now);
      }
    }
    index_.expire(now);
  }

  void read_close_watch(Clock::time_point now) {
    auto reports = close_watch_->read();
    if (!reports) {
      close_watch_.reset();
      return;
    }
    for (const auto& report : *reports) {
      if (!report.has_counts) continue;
      SocketEnd end;
      end.proto = 6;
      end.v6 = report.family == 6;
      end.local = report.local.bytes;
      end.remote = report.remote.bytes;
      end.local_port = report.local_port;
      end.remote_port = report.remote_port;
      // The report's received count includes a FIN it doesn't say was received: one less is
      // never above the payload, and the flow keeps the capture's count when that is larger.
      const std::uint64_t received = report.bytes_received > 0 ? report.bytes_received - 1 : 0;
      hold_end(ClosedSocket{0, end, report.bytes_sent, received}, now);
    }
  }

  // Moves the head of the line to the ready packets while its owner is known or its wait is over.
  void release(Clock::time_point now, std::size_t max_bytes) {
    while (!held_.empty()) {
      Held& h = held_.front();
      if (h.closed) {
        CapturedPacket out;
        out.ts_ms = wall_ms();
        out.closed = std::move(h.closed);
        ready_.push_back(std::move(out));
        held_.pop_front();
        continue;
      }
      std::optional<KnownSocketOwner> owner;
      std::optional<std::uint32_t> uid;
      if (h.end && kernel_) owner = index_.find(*h.end, now);
      if (owner) {
        uid = owner->uid;
      } else if (h.end) {
        const bool waited = !kernel_ || now - h.arrived >= kHoldFor || held_.size() > kHeldMost;
        if (!waited) return;
        if (auto found = owners_.owner(*h.end)) {
          owner = KnownSocketOwner{found->pid, 0, found->comm};
          // A long-lived connection the events never named: its later packets need not wait.
          if (kernel_) index_.learn(*h.end, *owner, now);
        }
      }
      ready_.push_back(make_record(h, owner, uid, max_bytes));
      held_.pop_front();
    }
  }

  static std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  static CapturedPacket make_record(const Held& h, const std::optional<KnownSocketOwner>& owner,
                                    std::optional<std::uint32_t> uid, std::size_t max_bytes) {
    PktapFields fields;
    fields.dlt = kLinkRaw;
    fields.family = (h.ip[0] >> 4) == 6 ? 30 : 2;
    fields.pre_length = 0;
    fields.ifname = "any";
    fields.flags = h.flags;
    CapturedPacket out{h.ts, {}, std::nullopt, std::nullopt};
    if (owner && uid) out.owner = PacketOwner{owner->pid, *uid};
    if (owner) {
      fields.pid = fields.epid = owner->pid;
      fields.comm = fields.ecomm = owner->comm;
    }
    out.bytes = pktap_record(fields, h.ip);
    if (out.bytes.size() > max_bytes) out.bytes.resize(max_bytes);
    return out;
  }

  // The local and remote ends of a TCP or UDP packet (first fragments and plain headers only:
  // this only names the process, the hub does the real reading).
  static std::optional<SocketEnd> socket_end(std::span<const std::uint8_t> ip, bool outbound) {
    if (ip.empty()) return std::nullopt;
    SocketEnd end;
    std::size_t transport = 0;
    const std::uint8_t *source = nullptr, *destination = nullptr;
    if ((ip[0] >> 4) == 4 && ip.size() >= 20) {
      transport = static_cast<std::size_t>(ip[0] & 15) * 4;
      end.proto = ip[9];
      source = ip.data() + 12;
      destination = ip.data() + 16;
    } else if ((ip[0] >> 4) == 6 && ip.size() >= 40) {
      end.v6 = true;
      transport = 40;
      end.proto = ip[6];
      source = ip.data() + 8;
      destination = ip.data() + 24;
    } else {
      return std::nullopt;
    }
    if ((end.proto != 6 && end.proto != 17) || ip.size() < transport + 4) return std::nullopt;
    const std::size_t n = end.v6 ? 16 : 4;
    std::copy_n(outbound ? source : destination, n, end.local.begin());
    std::copy_n(outbound ? destination : source, n, end.remote.begin());
    const std::uint16_t sport =
        static_cast<std::uint16_t>((ip[transport] << 8) | ip[transport + 1]);
    const std::uint16_t dport =
        static_cast<std::uint16_t>((ip[transport + 2] << 8) | ip[transport + 3]);
    end.local_port = outbound ? sport : dport;
    end.remote_port = outbound ? dport : sport;
    return end;
  }

  std::optional<KernelSocketEvents> kernel_;
  std::optional<TcpCloseWatch> close_watch_;
  std::string note_;
  std::vector<KernelSocketEvent> events_;
  KernelSocketIndex index_;
  SocketOwners owners_;
  std::deque<Held> held_;
  std::deque<CapturedPacket> ready_;
};

}  // namespace

PacketSourceResult open_live_pktap() {
  char error[PCAP_ERRBUF_SIZE] = {};
  PcapHandle handle(pcap_create("any", error));
  if (!handle) return std::unexpected(std::string(error));
  pcap_set_snaplen(handle.get(), kSnapLength);
  pcap_set_buffer_size(handle.get(), kBufferBytes);
  pcap_set_timeout(handle.get(), kReadTimeoutMs);
  // Packets as they come: without it, libpcap's ring hands over a block only when the kernel's
  // block timer retires it, and some kernels never do, so a quiet link would hold packets back.
  pcap_set_immediate_mode(handle.get(), 1);
  if (pcap_activate(handle.get()) < 0)
    return std::unexpected(std::string(pcap_geterr(handle.get())));
  if (pcap_datalink(handle.get()) != DLT_LINUX_SLL) {
    return std::unexpected("the any device gave link type " +
                           std::to_string(pcap_datalink(handle.get())) +
                           ", expected cooked frames");
  }
  return std::make_unique<LiveSource>(std::move(handle));
}

PacketSourceResult open_capture_file(const std::filesystem::path& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  PcapHandle handle(pcap_open_offline(path.c_str(), error));
  if (!handle) return std::unexpected(std::string(error));
  return std::make_unique<FileSource>(std::move(handle));
}

std::expected<PktapFileWriter, std::string> PktapFileWriter::create(
    const std::filesystem::path& path) {
  pcap_t* dead = pcap_open_dead(kLinkTypePktap, 262144);
  if (!dead) return std::unexpected(std::string("can't make a capture file"));
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (!dumper) {
    std::string error = pcap_geterr(dead);
    pcap_close(dead);
    return std::unexpected(error);
  }
  return PktapFileWriter(dead, dumper);
}

PktapFileWriter::PktapFileWriter(PktapFileWriter&& other) noexcept
    : dead_(std::exchange(other.dead_, nullptr)), dumper_(std::exchange(other.dumper_, nullptr)) {}

PktapFileWriter::~PktapFileWriter() {
  if (dumper_) pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
  if (dead_) pcap_close(static_cast<pcap_t*>(dead_));
}

void PktapFileWriter::write(std::int64_t ts_ms, std::span<const std::uint8_t> record) {
  pcap_pkthdr header{};
  header.ts.tv_sec = ts_ms / 1000;
  header.ts.tv_usec = static_cast<suseconds_t>((ts_ms % 1000) * 1000);
  header.caplen = header.len = static_cast<bpf_u_int32>(record.size());
  pcap_dump(static_cast<u_char*>(dumper_), &header, record.data());
}

std::expected<void, std::string> PktapFileWriter::finish() {
  const bool flushed = pcap_dump_flush(static_cast<pcap_dumper_t*>(dumper_)) == 0;
  pcap_dump_close(static_cast<pcap_dumper_t*>(std::exchange(dumper_, nullptr)));
  if (!flushed) return std::unexpected(std::string("can't write the capture file"));
  return {};
}

std::expected<void, std::string> write_pktap_file(const std::filesystem::path& path,
                                                  const std::vector<CapturedPacket>& packets) {
  auto writer = PktapFileWriter::create(path);
  if (!writer) return std::unexpected(writer.error());
  for (const auto& p : packets) writer->write(p.ts_ms, p.bytes);
  return writer->finish();
}

}  // namespace ot::platform
