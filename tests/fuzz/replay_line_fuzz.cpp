// Fuzz target for the replay reader's line handling: any line gives an event, a packet of at
// most 262144 bytes, a flush or nothing, and never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audit-helper/replay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = ot::audit_helper::replay_line(text, 1234);
  if (message) {
    if (const auto* packet = std::get_if<ot::audit_helper::PacketMessage>(&*message)) {
      if (packet->bytes.size() > 262144) std::abort();
    }
  }
  return 0;
}
