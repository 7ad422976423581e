// Which bindings may be system-wide hot keys, and their registration after every change of the
// bindings. check_global_hotkey is pure (any thread); register_global_hotkeys runs where a
// change is applied (the main thread).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "keys/command_table.hpp"
#include "platform/shell.hpp"

namespace ot::keys {

// The accelerator text of a binding that may be a hot key, or the reason it may not.
std::expected<std::string, std::string> check_global_hotkey(const Table& table,
                                                            std::string_view binding);

// Replaces the application's hot keys with those of the Keys state and records what became of
// each in its status map. Self-test runs register none; without a system facility for hot keys
// nothing is registered and the map stays empty.
void register_global_hotkeys(shell::App& app);

}  // namespace ot::keys
