// The page's commands that act on a VM's runner or guest: whether VMs are available at all,
// suspend, checkpoint, roll back to a checkpoint and end one VM terminal's shell. The dispatcher
// runs each where its table row says.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::vm {

std::expected<nlohmann::json, std::string> vm_available(const ipc::Call& call);
std::expected<nlohmann::json, std::string> vm_suspend(const ipc::Call& call);
std::expected<nlohmann::json, std::string> vm_checkpoint(const ipc::Call& call);
std::expected<nlohmann::json, std::string> vm_rollback(const ipc::Call& call);
std::expected<nlohmann::json, std::string> vm_end_terminal(const ipc::Call& call);

}  // namespace ot::vm
