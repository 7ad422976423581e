// The PKTAP header's layout, shared by the live source and the record builder of tests.
#include <algorithm>
#include <string_view>

#include "platform/packet_capture.hpp"

namespace ot::platform {
namespace {

// Writes the lowest byte first whatever the host's own byte order. The bytes overwrite existing
// ones, so out must already reach past at + 3.
void put32_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_text(std::vector<std::uint8_t>& out, std::size_t at, std::string_view text,
              std::size_t room) {
  text = text.substr(0, room);
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::vector<std::uint8_t> pktap_record(const PktapFields& f, std::span<const std::uint8_t> frame) {
  // Zeroed up front, so offsets no call below writes, and the space after a short name, read as
  // zero.
  std::vector<std::uint8_t> out(kPktapHeaderLength, 0);
  out.reserve(kPktapHeaderLength + frame.size());
  put32_le(out, 0, kPktapHeaderLength);
  put32_le(out, 4, 1);  // a packet follows
  put32_le(out, 8, f.dlt);
  // At most 23 bytes from offset 12 end at 34, so byte 35 stays zero and closes even a cut name
  // before the flags at 36.
  put_text(out, 12, f.ifname, 23);
  put32_le(out, 36, f.flags);
  put32_le(out, 40, f.family);
  put32_le(out, 44, f.pre_length);
  put32_le(out, 52, static_cast<std::uint32_t>(f.pid));
  put_text(out, 56, f.comm, 17);
  put32_le(out, 84, static_cast<std::uint32_t>(f.epid));
  put_text(out, 88, f.ecomm, 17);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace ot::platform
