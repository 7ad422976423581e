// A new terminal's environment, built as an array from the application's own: the variables
// other terminal programs leave behind are dropped and the terminal's own are set. Pure; any
// thread. Caller: pty_spawn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ot::terminals {

inline constexpr std::string_view kTermProgram = "OmbrelTerminal";

// Whether an inherited variable of this name is dropped (other terminals' prefixes and names).
bool foreign_terminal_variable(std::string_view name);
// Whether an inherited TERMINFO value points into another terminal program's files.
bool foreign_terminfo(std::string_view value);

struct TerminalIdentity {
  std::uint32_t id = 0;
  std::string window;
  // How the command-log token travels, if at all: in OMBREL_CMDLOG_TOKEN itself, or as the path
  // of the file holding it in OT_CMDLOG_TOKEN_FILE.
  std::optional<std::string> token;
  std::optional<std::string> token_file;
};

// base: "NAME=value" entries (the application's environment). kind_env: the launch's own
// variables. The result: base with kind_env set, the foreign variables and any inherited token
// variable removed, then the identity variables set, each replacing an inherited value.
std::vector<std::string> terminal_environment(
    std::vector<std::string> base, const std::vector<std::pair<std::string, std::string>>& kind_env,
    const TerminalIdentity& identity);

}  // namespace ot::terminals
