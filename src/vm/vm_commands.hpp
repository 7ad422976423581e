// The page's commands on Linux VMs that work from the VM folders and the bookkeeping alone:
// the last status, the checkpoint list, the list of every VM on disk and deleting one. The
// dispatcher runs each where its table row says.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::vm {

class Vms;

// The call's "id" argument when it is a well-formed VM id, else "bad VM id"; every VM command
// that names a VM takes its id through here.
std::expected<std::string, std::string> vm_id_argument(const ipc::Call& call);

std::expected<nlohmann::json, std::string> vm_status(const ipc::Call& call);
std::expected<nlohmann::json, std::string> vm_checkpoints(const ipc::Call& call);
std::expected<nlohmann::json, std::string> vm_list(const ipc::Call& call);
std::expected<nlohmann::json, std::string> vm_delete(const ipc::Call& call);

// The list without the dispatcher: one item per VM folder, newest use first, with the names
// open sessions and Recent give them.
nlohmann::json vm_list_items(shell::App& app, const Vms& vms);

}  // namespace ot::vm
