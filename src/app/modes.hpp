// The program's roles, chosen from its command line: the Ghostty theme importer, the terminal
// program of a VM pane, the MCP server, or the windowed application. Main thread, at entry;
// pure, so the entry point and the tests share it.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace ot::app {

enum class Mode { ImportGhostty, VmAttach, Mcp, Windowed, SandboxExec };

struct ModeChoice {
  Mode mode;
  // ImportGhostty: every argument after the switch. VmAttach: the VM's folder, the pane's key
  // and the starting folder. SandboxExec: every argument after the switch. Empty otherwise.
  std::vector<std::string> args;
};

// argv[0] is the program path. Arguments are compared whole and byte for byte.
ModeChoice choose_mode(std::span<const std::string> argv);

}  // namespace ot::app
