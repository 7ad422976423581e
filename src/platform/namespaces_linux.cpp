#include "platform/namespaces.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace ot::platform {
namespace {

// The inode numbers the kernel gives its first namespaces: fixed for pid since 3.8, for net
// and mount only in recent kernels.
constexpr std::uint64_t kInitialPidNamespace = 0xEFFFFFFCU;
constexpr std::uint64_t kInitialNetNamespace = 0xEFFFFFF9U;
constexpr std::uint64_t kInitialMountNamespace = 0xEFFFFFF8U;

std::optional<std::uint64_t> namespace_inode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_ino);
}

}  // namespace

OwnNamespaces own_namespaces() {
  OwnNamespaces out;
  const auto pid = namespace_inode("/proc/self/ns/pid");
  if (pid) out.initial_pid = *pid == kInitialPidNamespace;
  const auto net = namespace_inode("/proc/self/ns/net");
  if (!net) return out;
  if (*net == kInitialNetNamespace) {
    out.initial_net = true;
    return out;
  }
  // Older kernels number the first network namespace like any other: compare with init's,
  // which is the machine's own only when this process is in the first pid namespace (inside
  // another, /proc/1 is that namespace's init).
  if (out.initial_pid == true) {
    if (const auto init_net = namespace_inode("/proc/1/ns/net")) {
      out.initial_net = *net == *init_net;
      return out;
    }
  }
  // Nothing to compare with. The fixed numbers for the first network and mount namespaces came
  // in the same kernel: where the mount namespace shows its fixed number, the network one
  // would too, so this is another.
  if (namespace_inode("/proc/self/ns/mnt") == kInitialMountNamespace) out.initial_net = false;
  return out;
}

}  // namespace ot::platform
