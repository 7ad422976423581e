// The two machine backends of this host, behind create_machine. Linux files only.
#pragma once

#include <filesystem>

#include "platform/vm_machine.hpp"

namespace ot::platform {

std::expected<std::unique_ptr<Machine>, std::string> create_qemu_machine(
    const MachineConfig& config, MachineHost& host);
std::expected<std::unique_ptr<Machine>, std::string> create_namespace_machine(
    const MachineConfig& config, MachineHost& host);

// The firmware's empty variable store for this architecture; empty when none is installed.
std::filesystem::path efi_vars_template();

}  // namespace ot::platform
