// Packet capture as the audit helper's capture thread reads it: a source of PKTAP records (the
// capture header naming the interface, direction and process, then the frame). Live, every
// interface is captured and each packet is matched to the local socket's process; a savefile
// is read as it was written. One source belongs to the one thread that reads it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/socket_owners.hpp"

namespace ot::platform {

// The fields of a PKTAP header that readers use; names are cut to 17 bytes.
struct PktapFields {
  std::uint32_t dlt = 0;
  std::uint32_t flags = 2;  // 1 inbound, 2 outbound
  std::uint32_t family = 2;
  std::uint32_t pre_length = 4;
  std::int32_t pid = 0;
  std::string comm;
  std::int32_t epid = 0;
  std::string ecomm;
  std::string ifname = "en0";
};
inline constexpr std::size_t kPktapHeaderLength = 156;
inline constexpr int kLinkTypePktap = 258;        // a savefile's PKTAP records
inline constexpr int kLinkTypePktapDevice = 149;  // the live device's

// A 156-byte PKTAP header (fields in little-endian order) followed by the frame.
std::vector<std::uint8_t> pktap_record(const PktapFields& fields,
                                       std::span<const std::uint8_t> frame);

// A TCP socket's end, with the payload bytes it sent and received over its whole life, as the
// kernel reported it (live capture only).
struct ClosedSocket {
  std::int32_t pid = 0;  // 0 when the socket's owner isn't known
  SocketEnd end;
  std::uint64_t bytes_sent = 0, bytes_received = 0;
};

// The process of a packet's record as the kernel named it with its socket: its uid comes along,
// since the process may be gone by the time anyone could look it up.
struct PacketOwner {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
};

struct CapturedPacket {
  std::int64_t ts_ms = 0;
  std::vector<std::uint8_t> bytes;
  std::optional<PacketOwner> owner = std::nullopt;  // live capture only
  // kClosed: a socket's end instead of a packet (bytes empty), in order with the packets.
  std::optional<ClosedSocket> closed = std::nullopt;
};

enum class CaptureRead { kPacket, kTimeout, kError, kClosed };

class PacketSource {
 public:
  virtual ~PacketSource() = default;
  virtual int link_type() const = 0;
  // kPacket fills packet with at most max_bytes of it; kClosed fills its `closed`; kError:
  // error() says why.
  virtual CaptureRead next(CapturedPacket& packet, std::size_t max_bytes) = 0;
  virtual std::string error() const = 0;
  // Where packets' processes come from (the kernel's programs, or a fallback and why), for the
  // status a person reads; empty where the source has no owners of its own to name (a file).
  virtual std::string attribution_note() const { return {}; }
  // Socket reports the kernel dropped so far (their packets were named as the fallback could).
  virtual std::uint64_t lost_socket_reports() const { return 0; }
};

using PacketSourceResult = std::expected<std::unique_ptr<PacketSource>, std::string>;

// Every interface, live (root only): 4096 bytes a packet, a 16 MiB buffer, reads that give up
// after 100 ms. Each packet becomes a PKTAP record of its IP packet (link type 12) with the
// process that owns its local socket: as the kernel's socket events name it (a packet whose
// socket's event is not read yet waits for it up to 250 ms, in order with the others), else as
// far as /proc tells. TCP sockets' ends come in order with the packets, with their final counts.
// The source reports link type 149.
PacketSourceResult open_live_pktap();
// A capture file as written; its end is a read error.
PacketSourceResult open_capture_file(const std::filesystem::path& path);
// A capture file of link type PKTAP, written record by record.
class PktapFileWriter {
 public:
  static std::expected<PktapFileWriter, std::string> create(const std::filesystem::path& path);
  PktapFileWriter(PktapFileWriter&& other) noexcept;
  PktapFileWriter(const PktapFileWriter&) = delete;
  ~PktapFileWriter();
  void write(std::int64_t ts_ms, std::span<const std::uint8_t> record);
  std::expected<void, std::string> finish();

 private:
  PktapFileWriter(void* dead, void* dumper) : dead_(dead), dumper_(dumper) {}
  void* dead_ = nullptr;
  void* dumper_ = nullptr;
};

// Writes records as a capture file of link type PKTAP.
std::expected<void, std::string> write_pktap_file(const std::filesystem::path& path,
                                                  const std::vector<CapturedPacket>& packets);

}  // namespace ot::platform
