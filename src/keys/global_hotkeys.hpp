// Which bindings may be system-wide hot keys, and their registration after every change of the
// bindings. check_global_hotkey is pure (any thread); register_global_hotkeys runs where a
// change is applied (the main thread).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "keys/command_table.hpp"
#include "platform/hotkeys.hpp"
#include "platform/shell.hpp"

namespace ot::keys {

// The desktop's hot-key facility with what a pressed hot key does (given the bound command's id),
// registered in the application's state by the program's main when the desktop has one.
struct GlobalShortcuts {
  std::shared_ptr<platform::GlobalHotkeys> facility;
  std::function<void(const std::string& id, shell::App& app, bool pressed)> on_shortcut;
};

// What a hot key records outside test runs when the desktop offers no facility.
inline constexpr std::string_view kNoHotkeyDesktop = "global hotkeys need an X11 desktop";

// The accelerator text of a binding that may be a hot key, or the reason it may not.
std::expected<std::string, std::string> check_global_hotkey(const Table& table,
                                                            std::string_view binding);

// Replaces the application's hot keys with those of the Keys state and records what became of
// each in its status map. Self-test runs register none; without a system facility for hot keys
// nothing is registered and each hot key says why it is not active.
void register_global_hotkeys(shell::App& app);

}  // namespace ot::keys
