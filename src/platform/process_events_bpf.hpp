// Process starts, program changes and ends as the kernel's own programs (eBPF) see them: each
// exec carries its parent, ids, argument vector, working folder and executable as they were at
// the exec. Owned by the one thread that reads it (the Linux event tool's process reader); needs
// root. Where the kernel can't run the programs (no BTF, locked down, no rights, or a build
// without them) open() says why and the caller falls back to the process connector.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::platform {

struct KernelProcessEvent {
  // kLost: the ring buffer was full and `lost` events were dropped before this point.
  enum class Kind { kFork, kExec, kExit, kLost };
  Kind kind = Kind::kFork;
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint32_t ruid = 0, euid = 0, rgid = 0, egid = 0;
  std::int64_t start_ms = 0;       // as the process table counts it (ms since 1970)
  std::int64_t wait_status = 0;    // exit: as waitpid would report it
  std::string exe;                 // fork and exec; empty for a kernel thread
  std::vector<std::string> argv;   // exec
  std::optional<std::string> cwd;  // exec
  bool argv_truncated = false;     // exec: longer than was kept, and gone from /proc
  std::uint64_t lost = 0;
};

class KernelProcessEvents {
 public:
  // Loads and attaches the programs; the error is the sentence a person reads after
  // "fallback: ".
  static std::expected<KernelProcessEvents, std::string> open();
  KernelProcessEvents(KernelProcessEvents&& other) noexcept;
  KernelProcessEvents(const KernelProcessEvents&) = delete;
  ~KernelProcessEvents();
  // Waits for the next batch, in the kernel's order.
  std::expected<std::vector<KernelProcessEvent>, std::string> next();

  struct State;

 private:
  explicit KernelProcessEvents(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Turns a path sent as its names from the leaf up (each ending in NUL) into the path; exposed
// for tests.
std::string path_from_leaf_names(std::string_view names);
// Splits an argument area (arguments each ending in NUL; a truncated last one may not).
std::vector<std::string> split_arguments(std::string_view area);

}  // namespace ot::platform
