// Sockets with their process as the kernel sees them used: a connect that went through, an
// accepted connection, a UDP socket's first send under an owner, and a TCP socket's end with its
// final byte counts, from the kernel's own programs (eBPF). Owned by the one thread that reads it
// (the live packet source); needs root. Where the programs can't run (a build without them, no
// BTF, a locked-down kernel, no rights) open() says why and callers use the /proc socket index.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket_owners.hpp"

namespace ot::platform {

struct KernelSocketEvent {
  enum class Kind { kConnect, kAccept, kSend, kClose };
  Kind kind = Kind::kConnect;
  std::uint64_t socket = 0;  // the kernel's socket address: one socket's events share it
  std::int32_t pid = 0;      // 0 for the end of a socket whose owner was never seen
  std::uint32_t uid = 0;
  std::string comm;
  // v6 only for a socket of the IPv6 family; its IPv4-mapped ends stay as they are.
  SocketEnd end;
  // Close: payload bytes sent (retransmissions included) and received in order.
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

class KernelSocketEvents {
 public:
  // Loads and attaches the programs; the error is the sentence a person reads after "fallback: ".
  // The environment variable OT_CAPTURE_NO_BPF (any value) refuses, so tests can run the fallback.
  static std::expected<KernelSocketEvents, std::string> open();
  KernelSocketEvents(KernelSocketEvents&& other) noexcept;
  KernelSocketEvents& operator=(KernelSocketEvents&& other) noexcept;
  KernelSocketEvents(const KernelSocketEvents&) = delete;
  ~KernelSocketEvents();

  // Appends every event waiting now, in the kernel's order, without blocking; only sockets of
  // this process's network namespace. An error only when the ring can't be read.
  std::expected<void, std::string> drain(std::vector<KernelSocketEvent>& out);
  // Events the kernel dropped so far because the ring was full.
  std::uint64_t lost() const;
  // Whether UDP sends are reported (the kernel has their tracepoint): without them an
  // unconnected UDP socket is never named.
  bool sends_seen() const;

  struct State;

 private:
  explicit KernelSocketEvents(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ot::platform
