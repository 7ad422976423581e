// The program's roles, chosen from its command line: the Ghostty theme importer, the terminal
// program of a VM pane, the walled start of a light sandbox, the MCP server, the help and
// version texts, the refusal of an unknown option, or the windowed application. Main thread, at
// entry; pure, so the entry point and the tests share it.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace ot::app {

enum class Mode {
  ImportGhostty,
  VmAttach,
  Mcp,
  Windowed,
  SandboxExec,
  Help,
  Version,
  UnknownOption
};

struct ModeChoice {
  Mode mode;
  // ImportGhostty: every argument after the switch. VmAttach: the VM's folder, the pane's key
  // and the starting folder. SandboxExec: every argument after the switch. UnknownOption: the
  // first option the program doesn't know. Empty otherwise.
  std::vector<std::string> args;
};

// argv[0] is the program path. Arguments are compared whole and byte for byte. The modes that
// argument 1 names own the rest of the line; otherwise --help or -h anywhere wins, then
// --version, then the first unknown option (an argument starting with "-" before any "--"),
// then --mcp anywhere. Arguments that are not options are ignored, as they always were.
ModeChoice choose_mode(std::span<const std::string> argv);

}  // namespace ot::app
