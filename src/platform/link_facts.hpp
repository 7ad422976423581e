// What a path's own entry says without following a link: the space allocated to it, its
// modification time and whether it is a folder; and ending a child for good. Any thread. The
// VM bookkeeping sizes VM folders and stops runner children with these.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ot::platform {

struct LinkFacts {
  std::uint64_t allocated_bytes = 0;        // allocated 512-byte blocks x 512, not the length
  std::optional<std::int64_t> modified_ms;  // none before 1970
  bool is_folder = false;                   // a real folder, never a link to one
};

// None when the entry can't be read.
std::optional<LinkFacts> link_facts(const std::filesystem::path& path);

// SIGKILL, then waits for the child to end; both failures are ignored.
void kill_and_reap(pid_t pid);

// True once the child has ended (polled, not waited for); false while it runs or when its
// state can't be read.
bool child_has_ended(pid_t pid);

}  // namespace ot::platform
