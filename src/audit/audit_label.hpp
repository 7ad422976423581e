// Naming terminals for the audit log: the label table, the first labelling of rows recorded
// before a terminal had a name, and the page's command `audit_label`. The command runs on the
// main thread; the set-up installs the terminal registry's lookup before any command runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audit/audit_state.hpp"
#include "ipc/dispatch.hpp"
#include "platform/shell.hpp"

namespace ot::audit {

inline constexpr std::size_t kLabelMaxChars = 120;

// "Is there a terminal with this id in this window?", as the terminal registry answers it.
using TerminalExists = std::function<bool(std::uint32_t id, const std::string& window)>;

// How the command reaches the registry through the application's state. Until one is set, no
// terminal exists, which is right while the program has no terminals.
using TerminalLookup =
    std::function<bool(shell::App& app, std::uint32_t id, const std::string& window)>;
void set_terminal_lookup(TerminalLookup lookup);

// text cut to its first max_chars characters (code points, never inside one).
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

// Stores wanted (each name cut to 120 characters; an empty name counts as none) as the label
// of terminal pty_id when it exists in window. A terminal's first label is also written into
// its rows that have no session yet, and the revision moves; a later change updates the table
// only. Failures of the row update are ignored.
void set_terminal_labels(const std::string& window, const TerminalExists& terminal_exists,
                         const Audit& audit, std::uint32_t pty_id, const TerminalLabel& wanted);

// {ptyId: u32, session: text or null, terminal: text or null, sandbox: bool}; answers null.
std::expected<nlohmann::json, std::string> audit_label(const ipc::Call& call);

}  // namespace ot::audit
