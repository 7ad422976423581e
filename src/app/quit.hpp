// The one road out of the application: the busy question, the quit thread with its flush and
// save, the quit-time save itself, quit_app, and the signals that lead there. graceful_quit and
// request_quit may be called from any thread; save_for_quit runs on the main thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"
#include "platform/shell.hpp"

namespace ot::app {

// The app command quit: asks the page first when terminals run programs, else quits.
void request_quit(shell::App& app);

// Starts the quit: at once before the terms are accepted, else on a quit thread of its own.
// Only the first call in a process starts a quit; later ones join it.
void graceful_quit(shell::App& app);

// The quit-time save: running VMs, window frames, Recent's last set, session.json, then the
// session's quitting flag. Main thread.
void save_for_quit(shell::App& app);

std::expected<nlohmann::json, std::string> quit_app(const ipc::Call& call);

// Set-up step 13: SIGTERM, SIGINT and SIGHUP (and SIGUSR1 in self-test runs) through a self-pipe
// to a thread of their own.
void install_signals(shell::App& app);

}  // namespace ot::app
