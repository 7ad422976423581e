// Fuzz target for captured packets: any record goes through the decoder and a flow tracker that
// keeps its state between inputs (so flows, DNS pairing and server-name buffers meet odd bytes
// too); the DNS and ClientHello readers also see the raw input. Names that come out are host
// names, and nothing is read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "audit-helper/flows.hpp"
#include "audit-helper/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ot::audit_helper;
  static FlowTracker flows;
  static std::int64_t clock = 0;
  const ByteSpan bytes(data, size);
  std::vector<std::string> lines;
  flows.handle_packet(
      ++clock, bytes, [](std::int64_t, std::int64_t) { return true; }, lines);
  if (clock % 64 == 0) flows.sweep_flows(clock + 600001, lines);
  if (auto answer = parse_dns_response(bytes)) {
    if (!is_hostname_text(answer->name) || answer->addresses.empty()) std::abort();
  }
  const auto sni = tls_client_hello_sni(bytes);
  if (sni.outcome == SniResult::Outcome::kName && !is_hostname_text(sni.name)) std::abort();
  if (size > 0) (void)read_dns_name(bytes, data[0] % size);
  return 0;
}
