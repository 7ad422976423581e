// Loading the socket programs through their generated skeleton and reading their ring buffer.
#include "platform/socket_events_bpf.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if OT_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "platform/bpf/socket_events.h"
#include "socket_events.skel.h"
#endif

namespace ot::platform {

#if OT_HAVE_BPF

namespace {

struct SkeletonClose {
  void operator()(socket_events* skeleton) const { socket_events::destroy(skeleton); }
};
struct RingClose {
  void operator()(ring_buffer* ring) const { ring_buffer__free(ring); }
};

// Replaces libbpf's default printing to stderr; failures reach the caller through the text from
// failure() instead.
int quiet_libbpf(enum libbpf_print_level, const char*, va_list) {
  return 0;
}

// Accepts both conventions: errno is positive while libbpf returns it negated, so 1 and -1 give
// the same text.
std::string failure(const char* step, int error) {
  return std::string(step) + ": " + std::strerror(error < 0 ? -error : error);
}

}  // namespace

// Lives on the heap because the ring's callback keeps its address, which must not change when the
// owning KernelSocketEvents is moved. Members are destroyed in reverse order, so the ring goes
// before the skeleton that owns its map.
struct KernelSocketEvents::State {
  std::unique_ptr<socket_events, SkeletonClose> skeleton;
  std::unique_ptr<ring_buffer, RingClose> ring;
  std::uint32_t netns = 0;
  bool sends_seen = false;
  // Set only while drain() runs; take() discards records when it is null.
  std::vector<KernelSocketEvent>* out = nullptr;

  // libbpf calls this once for each record during drain(). It returns 0 even for a skipped record,
  // since a negative result would stop the reading and come back as an error.
  static int take(void* context, void* data, std::size_t size) {
    auto* self = static_cast<State*>(context);
    // A shorter record would make the memcpy below read past its end.
    if (size < sizeof(ot_socket_event) || !self->out) return 0;
    ot_socket_event record;
    std::memcpy(&record, data, sizeof record);
    if (record.netns != self->netns) return 0;
    KernelSocketEvent event;
    switch (record.kind) {
      case OT_SOCKET_CONNECT:
        event.kind = KernelSocketEvent::Kind::kConnect;
        break;
      case OT_SOCKET_ACCEPT:
        event.kind = KernelSocketEvent::Kind::kAccept;
        break;
      case OT_SOCKET_SEND:
        event.kind = KernelSocketEvent::Kind::kSend;
        break;
      case OT_SOCKET_CLOSE:
        event.kind = KernelSocketEvent::Kind::kClose;
        break;
      default:
        return 0;
    }
    event.socket = record.sk;
    event.pid = static_cast<std::int32_t>(record.pid);
    event.uid = record.uid;
    // The name may fill the whole array with no terminating zero, so the length is bounded by the
    // array's size.
    event.comm.assign(record.comm, strnlen(record.comm, sizeof record.comm));
    event.end.proto = record.proto;
    // The record carries 6 for IPv6, not AF_INET6, which is 10 on Linux.
    event.end.v6 = record.family == 6;
    std::memcpy(event.end.local.data(), record.local, 16);
    std::memcpy(event.end.remote.data(), record.remote, 16);
    event.end.local_port = record.local_port;
    event.end.remote_port = record.remote_port;
    event.bytes_sent = record.bytes_sent;
    event.bytes_received = record.bytes_received;
    self->out->push_back(std::move(event));
    return 0;
  }
};

std::expected<KernelSocketEvents, std::string> KernelSocketEvents::open() {
  if (std::getenv("OT_CAPTURE_NO_BPF") != nullptr) {
    return std::unexpected(std::string("kernel programs turned off for this run"));
  }
  // The print callback is global to the process, so it is set before the libbpf calls that could
  // log.
  libbpf_set_print(quiet_libbpf);
  auto state = std::make_unique<State>();
  struct stat own_net {};
  if (::stat("/proc/self/ns/net", &own_net) != 0) {
    return std::unexpected(failure("can't read this process's network namespace", errno));
  }
  // The inode number identifies the namespace; take() compares it with the 32-bit netns in each
  // record.
  state->netns = static_cast<std::uint32_t>(own_net.st_ino);
  state->skeleton.reset(socket_events::open());
  if (!state->skeleton) return std::unexpected(failure("can't open the socket programs", errno));
  if (const int r = socket_events::load(state->skeleton.get()); r != 0) {
    return std::unexpected(failure("the kernel refused the socket programs", r));
  }
  // Attached one by one: a kernel without the send tracepoint (before 6.3) still names
  // connected and accepted sockets, and only sendto's sockets are left to the fallback. Raw
  // tracepoints are attached by name, so this needs no tracefs mounted.
  auto& s = *state->skeleton;
  // Each link is stored in the skeleton, so destroying the skeleton also detaches the program,
  // including on the early returns below.
  struct Attach {
    bpf_program* program;
    bpf_link** link;
    bool needed;
  };
  const Attach programs[] = {
      {s.progs.on_sys_exit, &s.links.on_sys_exit, true},
      {s.progs.on_set_state, &s.links.on_set_state, true},
      {s.progs.on_send, &s.links.on_send, false},
  };
  for (const auto& a : programs) {
    *a.link = bpf_program__attach(a.program);
    // Only a needed program's failure ends open(); a failed on_send leaves its link null, which
    // sends_seen records.
    if (*a.link == nullptr && a.needed) {
      return std::unexpected(failure("can't attach the socket programs", errno));
    }
  }
  state->sends_seen = s.links.on_send != nullptr;
  state->ring.reset(ring_buffer__new(bpf_map__fd(state->skeleton->maps.events), &State::take,
                                     state.get(), nullptr));
  if (!state->ring) return std::unexpected(failure("can't read the socket programs' ring", errno));
  return KernelSocketEvents(std::move(state));
}

std::expected<void, std::string> KernelSocketEvents::drain(std::vector<KernelSocketEvent>& out) {
  state_->out = &out;
  // Returns the number of records consumed or a negative error, so an empty ring counts as
  // success.
  const int r = ring_buffer__consume(state_->ring.get());
  state_->out = nullptr;
  if (r < 0) return std::unexpected(failure("can't read the socket programs' ring", r));
  return {};
}

bool KernelSocketEvents::sends_seen() const {
  return state_->sends_seen;
}

std::uint64_t KernelSocketEvents::lost() const {
  // The lookup on a per-CPU map copies one value for every possible CPU, not just those online, so
  // the buffer must be sized by this count. With four CPUs holding 3, 0, 2 and 0, the result is 5.
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return 0;
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(cpus));
  const std::uint32_t zero = 0;
  if (bpf_map__lookup_elem(state_->skeleton->maps.lost, &zero, sizeof zero, counts.data(),
                           counts.size() * sizeof counts[0], 0) != 0) {
    // A failed lookup also gives 0, so 0 does not prove that nothing was dropped.
    return 0;
  }
  std::uint64_t total = 0;
  for (const auto c : counts) total += c;
  return total;
}

#else

// Empty, but it must be a complete type for the unique_ptr destructor instantiated below.
struct KernelSocketEvents::State {};

std::uint64_t KernelSocketEvents::lost() const {
  return 0;
}

bool KernelSocketEvents::sends_seen() const {
  return false;
}

// This variant always fails, so no caller obtains an object and the other members here exist to
// satisfy the linker.
std::expected<KernelSocketEvents, std::string> KernelSocketEvents::open() {
  return std::unexpected(std::string("kernel programs not built"));
}

std::expected<void, std::string> KernelSocketEvents::drain(std::vector<KernelSocketEvent>&) {
  return {};
}

#endif

// The special members are defined here rather than in the header because destroying state_ needs
// the complete State.
KernelSocketEvents::KernelSocketEvents(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Leaves the source with a null state_, so drain() must not be called on a moved-from object, nor
// lost() or sends_seen() where the programs are built in.
KernelSocketEvents::KernelSocketEvents(KernelSocketEvents&& other) noexcept = default;
KernelSocketEvents& KernelSocketEvents::operator=(KernelSocketEvents&& other) noexcept = default;
KernelSocketEvents::~KernelSocketEvents() = default;

}  // namespace ot::platform
