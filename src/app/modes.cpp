#include "app/modes.hpp"

#include <algorithm>

namespace ot::app {

ModeChoice choose_mode(std::span<const std::string> argv) {
  // The tests on argument 1 come first, so "--import-ghostty --mcp" imports a theme named
  // "--mcp" rather than starting the MCP server.
  if (argv.size() >= 2 && argv[1] == "--import-ghostty") {
    return {Mode::ImportGhostty, {argv.begin() + 2, argv.end()}};
  }
  // Whatever follows, a walled start must never become anything else: the mode itself refuses
  // arguments it can't use.
  if (argv.size() >= 2 && argv[1] == "--sandbox-exec") {
    return {Mode::SandboxExec, {argv.begin() + 2, argv.end()}};
  }
  // Too few arguments is not an error: the switch is then simply not this mode.
  if (argv.size() >= 5 && argv[1] == "--vm-attach") {
    return {Mode::VmAttach, {argv.begin() + 2, argv.begin() + 5}};
  }
  if (std::ranges::find(argv, "--mcp") != argv.end()) return {Mode::Mcp, {}};
  return {Mode::Windowed, {}};
}

}  // namespace ot::app
