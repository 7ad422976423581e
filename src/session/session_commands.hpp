// The page's session commands: session_save (a window's snapshot) and session_restore (the
// snapshot staged for a reopened window, taken once). Main thread, through the dispatcher.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::session {

// Arguments: `state` (any JSON) and, optionally, `keepCopy` (boolean): true when the window
// couldn't rebuild its saved snapshot whole, so session.json is kept aside once before this save
// replaces the window's entry. Answers null; the state is dropped before the terms or once
// quitting.
std::expected<nlohmann::json, std::string> session_save(const ipc::Call& call);

// Answers the calling window's staged snapshot (a second call answers null), null when none is
// staged, and always null before the terms.
std::expected<nlohmann::json, std::string> session_restore(const ipc::Call& call);

}  // namespace ot::session
