// Capture: open, check the link type, read and hand packets on, reopen after failures.
#include "audit-helper/capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/thread.hpp"

namespace ot::audit_helper {
namespace {

// The largest size passed to `next` for one read.
constexpr std::size_t kLongestPacket = 262144;
constexpr auto kLostReportPeriod = std::chrono::seconds(10);

// A kernel address as a packet's: an IPv4-mapped address of a dual-stack socket is the IPv4
// address its packets carry.
IpAddress packet_address(const std::array<std::uint8_t, 16>& bytes, bool v6) {
  IpAddress a;
  const bool mapped =
      v6 && std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
      bytes[10] == 0xFF && bytes[11] == 0xFF;
  if (v6 && !mapped) {
    a.v6 = true;
    a.bytes = bytes;
  } else {
    // A plain IPv4 socket has its address in the first four bytes, a mapped one in the last four.
    std::copy_n(bytes.begin() + (mapped ? 12 : 0), 4, a.bytes.begin());
  }
  return a;
}

SocketEnded socket_ended(std::int64_t ts, const platform::ClosedSocket& closed) {
  SocketEnded e;
  e.ts = ts;
  e.pid = closed.pid;
  e.proto = closed.end.proto;
  e.local = packet_address(closed.end.local, closed.end.v6);
  e.remote = packet_address(closed.end.remote, closed.end.v6);
  e.local_port = closed.end.local_port;
  e.remote_port = closed.end.remote_port;
  e.sent = closed.bytes_sent;
  e.received = closed.bytes_received;
  return e;
}

}  // namespace

void run_pktap(std::shared_ptr<DaemonState> state, Sender<HubMessage> hub,
               const HelperParams& params) {
  // A source given in the parameters replaces the live one, also for reopening after a failure.
  const auto open = params.packet_source ? params.packet_source : platform::open_live_pktap;
  for (;;) {
    auto source = open();
    std::string failure;
    if (!source) {
      failure = source.error();
    } else if (const int link = (*source)->link_type();
               link != platform::kLinkTypePktapDevice && link != platform::kLinkTypePktap) {
      failure = "pktap gave link type " + std::to_string(link) + ", expected PKTAP";
      // `source` lives until the end of this pass, so without the reset the refused source would
      // stay open during the pause.
      source->reset();
    }
    if (!failure.empty()) {
      state->set_component(Component::kPktap, "failed", sanitize_detail(failure));
      std::this_thread::sleep_for(params.capture_open_pause);
      continue;
    }
    state->set_component(Component::kPktap, "running",
                         sanitize_detail((*source)->attribution_note()));
    platform::CapturedPacket packet;
    // The count belongs to one source, so it starts again at zero after a reopen. Going from a
    // total of 5 to 12 prints 7.
    std::uint64_t lost_reported = 0;
    auto lost_checked = std::chrono::steady_clock::now();
    for (;;) {
      if (std::chrono::steady_clock::now() - lost_checked >= kLostReportPeriod) {
        lost_checked = std::chrono::steady_clock::now();
        if (const auto lost = (*source)->lost_socket_reports(); lost > lost_reported) {
          std::fputs(
              ("ombrel-audit-helper: the kernel dropped " + std::to_string(lost - lost_reported) +
               " socket reports; their packets were named from /proc\n")
                  .c_str(),
              stderr);
          lost_reported = lost;
        }
      }
      const auto read = (*source)->next(packet, kLongestPacket);
      // Going back to the top lets the lost-report check run on a quiet link too.
      if (read == platform::CaptureRead::kTimeout) continue;
      if (read == platform::CaptureRead::kError) break;
      HubMessage message;
      if (read == platform::CaptureRead::kClosed) {
        // A close without its socket's details gives the hub nothing to work with.
        if (!packet.closed) continue;
        message = socket_ended(packet.ts_ms, *packet.closed);
      } else {
        PacketMessage p{packet.ts_ms, std::move(packet.bytes), std::nullopt};
        if (packet.owner) p.owner.emplace(packet.owner->pid, packet.owner->uid);
        message = std::move(p);
      }
      // A full queue loses the packet: capture never waits for the hub.
      if (hub.offer(std::move(message)) == Offer::kDisconnected) return;
      // Clears the moved-from bytes and the owner or closed socket, so that they can't carry over
      // to the next packet.
      packet = {};
    }
    // The error text comes from the source, so it is read before the pass ends and destroys it.
    state->set_component(Component::kPktap, "failed", sanitize_detail((*source)->error()));
    std::this_thread::sleep_for(params.capture_read_pause);
  }
}

// The thread gets its own copies of `state` and `params`, as it can outlive the caller's
// references. The lambda is mutable because `hub` is moved out of it.
void start_capture(const std::shared_ptr<DaemonState>& state, Sender<HubMessage> hub,
                   const HelperParams& params) {
  (void)platform::start_named_thread("pktap", [state, hub = std::move(hub), params]() mutable {
    run_pktap(state, std::move(hub), params);
  });
}

}  // namespace ot::audit_helper
