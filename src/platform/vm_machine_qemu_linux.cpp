// The QEMU backend.
#include <unistd.h>

#include "platform/vm_backends_linux.hpp"

namespace ot::platform {

std::filesystem::path efi_vars_template() {
  for (const char* path : {"/usr/share/OVMF/OVMF_VARS_4M.fd", "/usr/share/OVMF/OVMF_VARS.fd",
                           "/usr/share/AAVMF/AAVMF_VARS.fd"}) {
    if (::access(path, R_OK) == 0) return path;
  }
  return {};
}

std::expected<std::unique_ptr<Machine>, std::string> create_qemu_machine(const MachineConfig&,
                                                                         MachineHost&) {
  return std::unexpected("QEMU machines aren't available in this build");
}

}  // namespace ot::platform
