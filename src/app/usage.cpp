/*
 * Builds the texts the command line prints and returns them as strings, leaving the output to the
 * caller. The help is one raw string literal, so its layout in the source is its layout on the
 * terminal, while the version and refusal lines are formatted at each call. No call depends on an
 * earlier one.
 */
#include "app/usage.hpp"

#include <fmt/format.h>

#include "core/version.hpp"

namespace ot::app {

namespace {

// Test-only variables (the self-test's, the updater's test feed, the VM machine choice) stay
// out: nobody should come to rely on them.
constexpr std::string_view kUsage = R"(Usage: ombrel-terminal [OPTION]

Ombrel Terminal: a terminal whose sessions, command log and audit log outlast a restart, with
light sandboxes, Linux VMs and an MCP server for coding agents.

Without an option, opens a window, or a new window in the copy that already runs.

Options:
  --mcp                     serve the Model Context Protocol on standard input and output,
                            handing each tool call to the running Ombrel Terminal (name this
                            command in an MCP client's configuration)
  --import-ghostty [THEME]  import a Ghostty theme (a name or a file) into the themes folder,
                            or, without THEME, the theme, colours and font of your Ghostty
                            configuration; prints the result as JSON
                            (--import-ghostty --help tells more)
  -h, --help                print this help and exit
  --version                 print the version and exit

Internal modes, started by Ombrel Terminal itself:
  --sandbox-exec ...        start a program inside a light sandbox's walls
  --vm-attach DIR KEY CWD   be the terminal program of a Linux VM pane

Environment:
  OT_DATA_DIR           the data folder (default: $XDG_DATA_HOME/com.vantrel.ombrelterminal,
                        else ~/.local/share/com.vantrel.ombrelterminal); a separate folder
                        runs a separate instance
  OT_API_DIR            the folder of the control socket, its token and agents.json
                        (default: the data folder)
  OT_SETTINGS_FILE      settings.json
  OT_SESSION_FILE       session.json, the saved windows and sessions
  OT_HISTORY_FILE       history.json, the Recent list
  OT_KEYS_FILE          keybindings.json
  OT_THEMES_DIR         the folder of your own themes
  OT_CMDLOG_DB          commands.db, the command log
  OT_AUDIT_DB           audit.db, the audit log
  OT_AUDIT_HELPER_SOCK  the audit helper's socket
  OT_VM_ROOT            the folder that holds the Linux VMs
  OT_GHOSTTY_HOME       where --import-ghostty looks for Ghostty's configuration
  OT_CLAUDE_BIN         the claude program that resumes Claude Code conversations
  OT_CLAUDE_PROJECTS    Claude Code's projects folder
  OT_RENDER             gpu or software: force the page's drawing on or off the GPU
  OT_DEBUG              print the rendering, memory and page transport choices on standard
                        error
)";

}  // namespace

// The literal starts on the "Usage:" line itself and closes after a line break, so a caller prints
// it as it is, with no newline of its own.
std::string usage_text() {
  return std::string(kUsage);
}

std::string version_line() {
  return fmt::format("ombrel-terminal {}\n", core::app_version());
}

// Each control byte is replaced by one "?", so an option can't break the line in two or send the
// terminal an escape sequence: ESC followed by "[2J" shows as "?[2J".
std::string unknown_option_line(std::string_view option) {
  std::string shown;
  for (const char c : option) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // fall below 0x20 and become "?". As unsigned it is 195 and passes, so accented letters stay
    // readable.
    shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  }
  // The option goes in as an argument, not as part of the format string, so braces in it print as
  // they are.
  return fmt::format("ombrel-terminal: unknown option '{}' (see ombrel-terminal --help)\n", shown);
}

}  // namespace ot::app
