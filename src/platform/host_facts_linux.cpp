#include "platform/host_facts.hpp"

#include <unistd.h>

namespace ot::platform {

std::string debian_arch() {
  // The guest runs on the host's own architecture (KVM needs it), so the build's target decides.
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

unsigned own_user_id() {
  return static_cast<unsigned>(::getuid());
}

}  // namespace ot::platform
