// The two machine backends of this host, behind create_machine. Linux files only.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/vm_machine.hpp"

namespace ot::platform {

std::expected<std::unique_ptr<Machine>, std::string> create_qemu_machine(
    const MachineConfig& config, MachineHost& host);
std::expected<std::unique_ptr<Machine>, std::string> create_namespace_machine(
    const MachineConfig& config, MachineHost& host);

// The firmware's empty variable store for this architecture; empty when none is installed.
std::filesystem::path efi_vars_template();

// Writes bytes to a stream socket, the first part carrying pass_fd (none when negative) so the
// peer receives the descriptor with the bytes; a short send is finished with plain writes.
std::expected<void, std::string> send_with_descriptor(int socket, std::string_view bytes,
                                                      int pass_fd);

}  // namespace ot::platform
