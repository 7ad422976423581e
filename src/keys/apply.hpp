// Putting a change of the key bindings into effect (menu accelerators, hot keys, every page),
// the watcher that notices hand edits of keybindings.json, and the set-up step that starts both.
// apply_key_bindings and setup_keys run on the main thread; the watcher on its own thread.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "keys/keys_state.hpp"
#include "platform/menu.hpp"
#include "platform/shell.hpp"

namespace ot::keys {

// Sets (or, for none, clears) the accelerator of every command item whose id is in the map.
void refresh_menu_accelerators(menu::MenuHost& menus, const AcceleratorMap& accelerators);

// After every change: menu accelerators, then the hot keys, then `keys-changed` to every window.
void apply_key_bindings(shell::App& app);

// How the watcher hands work to the main thread; the shell's post_to_main in the product.
using MainPoster = std::function<void(std::function<void()>)>;

// Body of the watcher thread: every period, reload keybindings.json and, when it changed, apply
// the bindings on the main thread. Returns once stop is requested, within a period; the program's
// watcher is never asked to stop, a test's must be before the application it serves goes away.
void watch_keybindings(shell::App& app, std::chrono::milliseconds period, const MainPoster& to_main,
                       std::stop_token stop = {});

// How often the watcher looks: once a second, five times a second in self-test runs.
std::chrono::milliseconds keybindings_poll_period();

// The set-up's key-bindings step: the Keys state (unless the menu builder made it), the first
// registration of the hot keys, and the watcher thread. A watcher that can't start ends the
// process.
void setup_keys(shell::App& app);

}  // namespace ot::keys
