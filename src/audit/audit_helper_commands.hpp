// The page's commands on the auditor: its status, turning detailed logging on and off, the
// system pages where the person allows it, and the precise collector's self-test. The
// dispatcher runs each where its table row says; enable and disable block on the registrar.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::audit {

std::expected<nlohmann::json, std::string> audit_collector(const ipc::Call& call);
std::expected<nlohmann::json, std::string> audit_helper_enable(const ipc::Call& call);
std::expected<nlohmann::json, std::string> audit_helper_disable(const ipc::Call& call);
std::expected<nlohmann::json, std::string> audit_helper_approve(const ipc::Call& call);
std::expected<nlohmann::json, std::string> audit_helper_fda(const ipc::Call& call);
// Self-test runs only: replays the helper's fixture for one terminal through a private helper
// daemon and points the precise collector at it.
std::expected<nlohmann::json, std::string> audit_smoke_precise(const ipc::Call& call);

}  // namespace ot::audit
