/*
 * Loads the kernel programs through libbpf, drains their ring buffer and turns each record into a
 * KernelProcessEvent. open() builds the State that owns the skeleton and the ring. next() polls
 * that ring, which calls State::on_record on the polling thread, and hands over the batch gathered
 * there. Text that arrives cut is completed from /proc while the process can still be read, else
 * marked as cut. In a build without OT_HAVE_BPF, open() and next() only return an error, while the
 * two text splitters stay available.
 */
#include "platform/process_events_bpf.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/helper_socket.hpp"
#include "platform/proc_facts.hpp"
#include "platform/process_table.hpp"

#if OT_HAVE_BPF
#include <bpf/libbpf.h>

#include <cstdarg>

#include "bpf/process_events.h"
#include "process_events.skel.h"
#endif

namespace ot::platform {

// Empty names are skipped, so no doubled slash can arise: "ls\0bin\0usr\0" gives /usr/bin/ls, and
// no names at all give the root.
std::string path_from_leaf_names(std::string_view names) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at < names.size()) {
    auto end = names.find('\0', at);
    if (end == std::string_view::npos) end = names.size();
    if (end > at) parts.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    out.push_back('/');
    out.append(*it);
  }
  return out;
}

// Unlike path names, empty arguments count and are kept: "a\0\0b\0" gives "a", "" and "b". The NUL
// after the last argument adds no further empty one.
std::vector<std::string> split_arguments(std::string_view area) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < area.size()) {
    auto end = area.find('\0', at);
    if (end == std::string_view::npos) end = area.size();
    out.emplace_back(area.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

#if OT_HAVE_BPF

namespace {

// libbpf's messages during a load, the last of which usually says why it failed.
thread_local std::string load_messages;

// Runs on the loading thread and appends to its own load_messages. A message longer than the line
// buffer is cut.
int keep_libbpf_message(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[512];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n > 0) load_messages.append(line);
  // Drops the oldest bytes, since only the last line is used for the reason.
  if (load_messages.size() > 4096) load_messages.erase(0, load_messages.size() - 4096);
  return 0;
}

// Trailing line ends go first; otherwise the search for the last line feed would find the one
// closing the text and leave an empty line.
std::string last_message_line() {
  std::string text = load_messages;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto lf = text.rfind('\n');
  if (lf != std::string::npos) text.erase(0, lf + 1);
  if (text.rfind("libbpf: ", 0) == 0) text.erase(0, 8);
  return text;
}

// err is a positive errno value, so callers negate what libbpf returns.
std::string load_failure(const char* what, int err) {
  std::string why;
  switch (err) {
    case EPERM:
    case EACCES:
      why = "the kernel refused them (locked down, or no rights to load kernel programs)";
      break;
    case ENOENT:
    case ESRCH:
      why = "the kernel has no type information (BTF) for them";
      break;
    case ENOSYS:
      why = "the kernel has no support for them";
      break;
    default:
      why = std::string(what) + ": " + os_error_text(err);
  }
  const std::string detail = last_message_line();
  return detail.empty() ? why : why + " (" + detail + ")";
}

std::int64_t start_ms_of(std::uint64_t boot_ns) {
  static const long ticks = [] {
    const long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100L;
  }();
  // The same rounding /proc applies, so both sources name a process by the same start.
  return process_start_ms(boot_ns / (1000000000ULL / static_cast<std::uint64_t>(ticks)));
}

// The length comes from the record, so it is held to the array's size and the view can't run past
// it.
std::string_view bytes_of(const char* data, std::uint16_t len, std::size_t cap) {
  return {data, len < cap ? len : cap};
}

// A path the kernel could not walk to its root is completed from /proc while the process
// lives; otherwise it is kept as it came, marked as cut.
std::string complete_path(std::string_view names, bool truncated,
                          const std::optional<std::string>& live) {
  if (!truncated) return path_from_leaf_names(names);
  if (live) return *live;
  // The names nearest the leaf are the ones kept: "c\0b\0" becomes "/…/b/c".
  return "/…" + path_from_leaf_names(names);
}

}  // namespace

// The ring holds this object's address as its callback context, so it lives behind a unique_ptr:
// moving a KernelProcessEvents leaves the State where it is.
struct KernelProcessEvents::State {
  process_events* skeleton = nullptr;
  ring_buffer* ring = nullptr;
  std::vector<KernelProcessEvent> batch;
  std::uint64_t lost_seen = 0;

  ~State() {
    // The ring reads a map that belongs to the skeleton, so it is freed first.
    if (ring) ring_buffer__free(ring);
    if (skeleton) process_events__destroy(skeleton);
  }

  // Skipped records return 0 as well, because a negative result would stop the poll and come back
  // from it as an error.
  static int on_record(void* context, void* data, std::size_t size) {
    auto* self = static_cast<State*>(context);
    if (size < sizeof(ot_proc_header)) return 0;
    const auto* h = static_cast<const ot_proc_header*>(data);
    KernelProcessEvent e;
    e.pid = h->pid;
    e.parent = h->parent;
    e.ruid = h->ruid;
    e.euid = h->euid;
    e.rgid = h->rgid;
    e.egid = h->egid;
    e.start_ms = start_ms_of(h->start_boottime);
    const auto pid = static_cast<pid_t>(h->pid);
    // Called only for a cut path, so a complete one costs no lookup in /proc.
    const auto live_exe = [&] {
      std::error_code ec;
      auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      return ec ? std::optional<std::string>() : std::optional(target.string());
    };
    switch (h->kind) {
      case OT_PROC_EVENT_FORK: {
        if (size < sizeof(ot_proc_fork)) return 0;
        const auto* f = static_cast<const ot_proc_fork*>(data);
        e.kind = KernelProcessEvent::Kind::kFork;
        if (h->exe_len > 0) {
          const bool cut = (h->flags & OT_PROC_EXE_TRUNCATED) != 0;
          e.exe = complete_path(bytes_of(f->exe, h->exe_len, sizeof f->exe), cut,
                                cut ? live_exe() : std::nullopt);
        }
        break;
      }
      case OT_PROC_EVENT_EXEC: {
        if (size < sizeof(ot_proc_exec)) return 0;
        const auto* x = static_cast<const ot_proc_exec*>(data);
        e.kind = KernelProcessEvent::Kind::kExec;
        if (h->exe_len > 0) {
          const bool cut = (h->flags & OT_PROC_EXE_TRUNCATED) != 0;
          e.exe = complete_path(bytes_of(x->exe, h->exe_len, sizeof x->exe), cut,
                                cut ? live_exe() : std::nullopt);
        }
        // Without a folder in the record cwd stays unset, which a reader can tell from an empty
        // path.
        if (h->cwd_len > 0) {
          const bool cut = (h->flags & OT_PROC_CWD_TRUNCATED) != 0;
          e.cwd = complete_path(bytes_of(x->cwd, h->cwd_len, sizeof x->cwd), cut,
                                cut ? process_cwd(pid) : std::nullopt);
        }
        const auto area = bytes_of(x->argv, h->argv_len, sizeof x->argv);
        e.argv = split_arguments(area);
        if ((h->flags & (OT_PROC_ARGV_TRUNCATED | OT_PROC_ARGV_UNREAD)) != 0) {
          // Only the same process, still showing the kept beginning, may finish the list.
          auto live = process_arguments(pid);
          // Rebuilt in the record's own form, a NUL after each argument, so a cut area can be
          // compared as a prefix: "ls\0-l" matches "ls\0-la\0".
          std::string joined;
          if (live) {
            for (const auto& a : *live) {
              joined.append(a);
              joined.push_back('\0');
            }
          }
          // An empty area is a prefix of every list, so the check for an empty live list is what
          // still marks such an event truncated.
          if (live && joined.size() >= area.size() && joined.compare(0, area.size(), area) == 0 &&
              !live->empty()) {
            e.argv = std::move(*live);
          } else {
            e.argv_truncated = true;
          }
        }
        break;
      }
      case OT_PROC_EVENT_EXIT:
        e.kind = KernelProcessEvent::Kind::kExit;
        // Passed on undecoded: in waitpid's form an exit with code 1 is 256.
        e.wait_status = h->exit_code;
        break;
      default:
        return 0;
    }
    self->batch.push_back(std::move(e));
    return 0;
  }
};

std::expected<KernelProcessEvents, std::string> KernelProcessEvents::open() {
  load_messages.clear();
  // libbpf's messages are kept for the reason of a failure, not printed; the printer is the
  // library's one global, put back as it was.
  const auto previous = libbpf_set_print(keep_libbpf_message);
  // On a failure below, its destructor releases whatever was already made.
  auto state = std::make_unique<State>();
  std::string failure;
  state->skeleton = process_events__open();
  if (!state->skeleton) {
    failure = load_failure("opening them", errno);
  } else if (int err = process_events__load(state->skeleton); err != 0) {
    failure = load_failure("loading them", -err);
  } else if (int err = process_events__attach(state->skeleton); err != 0) {
    failure = load_failure("attaching them", -err);
  } else {
    // Records written between attaching and this point wait in the map until the first poll.
    state->ring = ring_buffer__new(bpf_map__fd(state->skeleton->maps.events), State::on_record,
                                   state.get(), nullptr);
    if (!state->ring) failure = load_failure("reading their events", errno);
  }
  // Reached on success and failure alike, as no branch above returns early.
  libbpf_set_print(previous);
  if (!failure.empty()) return std::unexpected(failure);
  return KernelProcessEvents(std::move(state));
}

// Blocks until there is something to report, never returning an empty batch.
std::expected<std::vector<KernelProcessEvent>, std::string> KernelProcessEvents::next() {
  auto& s = *state_;
  for (;;) {
    // The timeout of one second lets the loss counter be looked at even when no record arrives.
    const int n = ring_buffer__poll(s.ring, 1000);
    if (n < 0 && n != -EINTR) return std::unexpected("kernel programs: " + os_error_text(-n));
    const std::uint64_t lost = __atomic_load_n(&s.skeleton->bss->lost_events, __ATOMIC_RELAXED);
    if (lost != s.lost_seen) {
      KernelProcessEvent e;
      e.kind = KernelProcessEvent::Kind::kLost;
      // The kernel side's counter is a running total, so the event carries the growth: from 10 to
      // 13 is 3 lost. It follows the records this poll delivered.
      e.lost = lost - s.lost_seen;
      s.lost_seen = lost;
      s.batch.push_back(std::move(e));
    }
    if (!s.batch.empty()) return std::exchange(s.batch, {});
  }
}

#else

// Still defined here, because destroying the unique_ptr needs a complete type.
struct KernelProcessEvents::State {};

std::expected<KernelProcessEvents, std::string> KernelProcessEvents::open() {
  return std::unexpected(std::string("this build has no kernel programs (eBPF)"));
}

std::expected<std::vector<KernelProcessEvent>, std::string> KernelProcessEvents::next() {
  return std::unexpected(std::string("this build has no kernel programs (eBPF)"));
}

#endif

KernelProcessEvents::KernelProcessEvents(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moved-from object holds no State, so next() must not be called on it.
KernelProcessEvents::KernelProcessEvents(KernelProcessEvents&& other) noexcept = default;
KernelProcessEvents::~KernelProcessEvents() = default;

}  // namespace ot::platform
