// Asking the feed: the manual and automatic checks, the automatic thread's rules, the update
// prompt's put-off, and the event that tells every window an update was found. Checks block on
// the network: worker or plain threads only. Callers: the update commands and the start-up.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "updates/updates_state.hpp"

namespace ot::updates {

inline constexpr std::uint64_t kRecheckSeconds = 43200;

// One check; every outcome is in the state and the returned status. A check that asked the feed
// ends by sending that status to every window as update-status.
nlohmann::json check_for_update(shell::App& app, Updates& updates, bool automatic);

// Emits update-available with auto and prompt added to info.
void emit_update_available(shell::App& app, Updates& updates, const nlohmann::json& info,
                           bool automatic);

// One pass of the automatic thread; true when it ran a check.
bool auto_check_step(shell::App& app, Updates& updates, bool launch);

// The automatic thread's body: 20 s, then a pass every hour. Never returns.
[[noreturn]] void update_check_loop(shell::App& app, std::shared_ptr<Updates> updates);

// Puts the prompt for version off until the next automatic check is due; false when version
// isn't one.
bool put_off_prompt(shell::App& app, Updates& updates, const std::string& version);

}  // namespace ot::updates
