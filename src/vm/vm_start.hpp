// Starting a Linux VM: the decision whether a start is needed, the wait behind a suspend of the
// same VM, and the start thread that creates the folder, spawns one runner and hands its output
// to a watcher. Callers never wait: every outcome shows as a change of the VM's status.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vm/vm_spec.hpp"

namespace ot::vm {

class Vms;

// Returns at once. Callers check the id with valid_vm_id first.
void ensure_vm_started(std::shared_ptr<Vms> vms, const VmSpec& spec);

// Thread bodies.
void vm_start_after_suspend(std::shared_ptr<Vms> vms, VmSpec spec);
void vm_run_thread(std::shared_ptr<Vms> vms, VmSpec spec);

// A VM folder made when the sockets lived in the shared temporary folder names them there in
// config.json, and the runner binds what config.json names: the paths are brought to the ones
// this program connects to (only keys that are present). The sentence on a failed write.
std::expected<void, std::string> point_vm_sockets_here(const std::filesystem::path& folder,
                                                       std::string_view id);

// ombrel-vm beside this program's executable, or in the build tree's vm-runner folder when this
// program runs from the build tree's src/app; only a regular file of non-zero size counts.
std::optional<std::filesystem::path> vm_runner_path();

}  // namespace ot::vm
