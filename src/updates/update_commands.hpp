// The page's update commands: status, check, download, restart, the update log, the prompt's
// put-off and the self-test hooks. Each runs where its table row says. Callers: the command
// table.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::updates {

using Reply = std::expected<nlohmann::json, std::string>;

Reply update_status(const ipc::Call& call);
Reply update_check(const ipc::Call& call);
Reply update_download(const ipc::Call& call);
Reply update_restart(const ipc::Call& call);
Reply update_log(const ipc::Call& call);
Reply update_whats_new(const ipc::Call& call);
Reply update_open_history(const ipc::Call& call);
Reply update_prompt_later(const ipc::Call& call);
Reply update_smoke_wait(const ipc::Call& call);
Reply update_smoke_plan(const ipc::Call& call);
Reply update_smoke_restarts(const ipc::Call& call);
Reply update_smoke_auto(const ipc::Call& call);
Reply update_smoke_feed(const ipc::Call& call);

}  // namespace ot::updates
