#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "platform/child_exec_linux.hpp"

namespace ot::platform {
namespace {

// Written once by raise_descriptor_limit before any thread or child exists; read-only after,
// and read between fork and exec, where nothing but plain memory and system calls may be used.
bool g_raised = false;
rlimit g_original{};

}  // namespace

std::expected<std::uint64_t, std::string> raise_descriptor_limit() {
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return std::unexpected(std::strerror(errno));
  if (g_raised || current.rlim_cur == current.rlim_max) return current.rlim_cur;
  const rlimit original = current;
  current.rlim_cur = current.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &current) != 0) return std::unexpected(std::strerror(errno));
  g_original = original;
  g_raised = true;
  return current.rlim_cur;
}

std::uint64_t original_descriptor_limit() {
  if (g_raised) return g_original.rlim_cur;
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return 0;
  return current.rlim_cur;
}

namespace child_exec {

void restore_descriptor_limit() {
  if (g_raised) (void)::setrlimit(RLIMIT_NOFILE, &g_original);
}

}  // namespace child_exec

}  // namespace ot::platform
