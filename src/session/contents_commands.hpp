// The page's saved-contents commands (contents_load and contents_save as tasks with their file
// work on the blocking pool; contents_delete and contents_flushed on the main thread), the
// quit-time flush the quit thread runs, and the sweep when the option is turned off.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"
#include "platform/shell.hpp"

namespace ot::session {

// uid -> the saved record, or null for any problem (and always while the option is off).
std::expected<nlohmann::json, std::string> contents_load(const ipc::Call& call);
// uid, data, cols, rows, pty (id or null) -> true when stored, false when not kept (option off,
// or Claude Code ran in that terminal: the file is deleted), else the error text.
std::expected<nlohmann::json, std::string> contents_save(const ipc::Call& call);
// uids -> null; deletes the first 500 ids' files.
std::expected<nlohmann::json, std::string> contents_delete(const ipc::Call& call);
// The calling window has saved what changed for the quit.
std::expected<nlohmann::json, std::string> contents_flushed(const ipc::Call& call);

// The quit-time flush: every open window is asked to save its terminals (`contents-flush`) and
// the caller waits until all have answered, at most 2.5 s. Nothing without the contents state,
// with the option off or without windows. Any thread but the main one, which must stay free to
// take the answers.
void contents_flush_all(shell::App& app);

// options_set's follow-up: turning restore_contents off deletes every saved contents file.
void contents_option_changed(shell::App& app, std::string_view key, const nlohmann::json& value);

}  // namespace ot::session
