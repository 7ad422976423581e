// The page's key-binding commands: the state with the command table, saving the person's
// changes, import and export through file dialogs, showing the file, and the self-test's hand
// edit. keys_import and keys_export run as tasks (their dialogs block a worker); the others run
// on the main thread. Callers: the IPC dispatcher's table.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"
#include "keys/keys_state.hpp"

namespace ot::keys {

// What keys_get and keys_set answer: {accels, error, globalStatus, globalsEnabled, overrides,
// path, table}.
nlohmann::json keys_state_reply(const Keys& keys);

// keys_set without the dispatcher: parse strictly, write keybindings.json, take the new
// overrides and apply them.
std::expected<nlohmann::json, std::string> keys_set_in(shell::App& app, Keys& keys,
                                                       const nlohmann::json& overrides);

std::expected<nlohmann::json, std::string> keys_get(const ipc::Call& call);
std::expected<nlohmann::json, std::string> keys_set(const ipc::Call& call);
std::expected<nlohmann::json, std::string> keys_import(const ipc::Call& call);
std::expected<nlohmann::json, std::string> keys_export(const ipc::Call& call);
std::expected<nlohmann::json, std::string> keys_reveal(const ipc::Call& call);
std::expected<nlohmann::json, std::string> keys_smoke_write(const ipc::Call& call);

}  // namespace ot::keys
