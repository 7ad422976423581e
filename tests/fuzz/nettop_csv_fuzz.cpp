// Fuzz target for the byte-count tool's output: any text gives samples, each a process line or
// a TCP/UDP line, and never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audit/byte_counts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& sample : ot::audit::parse_nettop_output(text)) {
    if (sample.proto && *sample.proto != "tcp" && *sample.proto != "udp") std::abort();
    if (!sample.proto && (sample.local_port != 0 || sample.remote_port != 0)) std::abort();
  }
  return 0;
}
