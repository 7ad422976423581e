// Capture: open, check the link type, read and hand packets on, reopen after failures.
#include "audit-helper/capture.hpp"

#include <thread>

#include "platform/thread.hpp"

namespace ot::audit_helper {
namespace {

constexpr std::size_t kLongestPacket = 262144;

}  // namespace

void run_pktap(std::shared_ptr<DaemonState> state, Sender<HubMessage> hub,
               const HelperParams& params) {
  const auto open = params.packet_source ? params.packet_source : platform::open_live_pktap;
  for (;;) {
    auto source = open();
    std::string failure;
    if (!source) {
      failure = source.error();
    } else if (const int link = (*source)->link_type();
               link != platform::kLinkTypePktapDevice && link != platform::kLinkTypePktap) {
      failure = "pktap gave link type " + std::to_string(link) + ", expected PKTAP";
      source->reset();
    }
    if (!failure.empty()) {
      state->set_component(Component::kPktap, "failed", sanitize_detail(failure));
      std::this_thread::sleep_for(params.capture_open_pause);
      continue;
    }
    state->set_component(Component::kPktap, "running", std::string());
    platform::CapturedPacket packet;
    for (;;) {
      const auto read = (*source)->next(packet, kLongestPacket);
      if (read == platform::CaptureRead::kTimeout) continue;
      if (read == platform::CaptureRead::kError) break;
      // A full queue loses the packet: capture never waits for the hub.
      if (hub.offer(HubMessage(PacketMessage{packet.ts_ms, std::move(packet.bytes)})) ==
          Offer::kDisconnected) {
        return;
      }
      packet.bytes = {};
    }
    state->set_component(Component::kPktap, "failed", sanitize_detail((*source)->error()));
    std::this_thread::sleep_for(params.capture_read_pause);
  }
}

void start_capture(const std::shared_ptr<DaemonState>& state, Sender<HubMessage> hub,
                   const HelperParams& params) {
  (void)platform::start_named_thread("pktap", [state, hub = std::move(hub), params]() mutable {
    run_pktap(state, std::move(hub), params);
  });
}

}  // namespace ot::audit_helper
