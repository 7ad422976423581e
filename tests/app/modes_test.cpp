#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/modes.hpp"

namespace {

using ot::app::Mode;

TEST(ChooseMode, FollowsTheCommandLineTable) {
  using Args = std::vector<std::string>;
  struct Case {
    Args argv;
    Mode mode;
    Args args;
  };
  const Case cases[] = {
      {{"ombrel"}, Mode::Windowed, {}},
      {{}, Mode::Windowed, {}},
      {{"ombrel", "--import-ghostty"}, Mode::ImportGhostty, {}},
      {{"ombrel", "--import-ghostty", "Dracula", "x"}, Mode::ImportGhostty, {"Dracula", "x"}},
      // Argument 1 is tested before "--mcp" anywhere.
      {{"ombrel", "--import-ghostty", "--mcp"}, Mode::ImportGhostty, {"--mcp"}},
      {{"ombrel", "--vm-attach", "/vm", "key", "/start"}, Mode::VmAttach, {"/vm", "key", "/start"}},
      {{"ombrel", "--vm-attach", "/vm", "key", "/start", "more"},
       Mode::VmAttach,
       {"/vm", "key", "/start"}},
      {{"ombrel", "--vm-attach", "/vm", "key"}, Mode::Windowed, {}},
      {{"ombrel", "--vm-attach", "/vm", "--mcp"}, Mode::Mcp, {}},
      {{"ombrel", "--vm-attach", "/vm", "key", "--mcp"}, Mode::VmAttach, {"/vm", "key", "--mcp"}},
      {{"--mcp"}, Mode::Mcp, {}},
      // A walled start never falls through to another mode, whatever follows.
      {{"ombrel", "--sandbox-exec", "-p", "(version 1)", "/bin/sh"},
       Mode::SandboxExec,
       {"-p", "(version 1)", "/bin/sh"}},
      {{"ombrel", "--sandbox-exec", "--mcp"}, Mode::SandboxExec, {"--mcp"}},
      {{"ombrel", "x", "--mcp"}, Mode::Mcp, {}},
      {{"ombrel", "x", "--import-ghostty"}, Mode::Windowed, {}},
      // Whole arguments, byte for byte: no case folding, prefixes or "=" forms, so these are
      // options the program doesn't know.
      {{"ombrel", "--MCP"}, Mode::UnknownOption, {"--MCP"}},
      {{"ombrel", "--mcp=1"}, Mode::UnknownOption, {"--mcp=1"}},
      {{"ombrel", "--mcp "}, Mode::UnknownOption, {"--mcp "}},
      {{"ombrel", "--import-ghostty=Dracula"}, Mode::UnknownOption, {"--import-ghostty=Dracula"}},
      {{"ombrel", std::string("--mcp\0x", 7)}, Mode::UnknownOption, {std::string("--mcp\0x", 7)}},
      {{"ombrel", "-x", "--bogus"}, Mode::UnknownOption, {"-x"}},
      {{"ombrel", "--mcp", "--bogus"}, Mode::UnknownOption, {"--bogus"}},
      // Help and version win wherever they stand, but not inside a mode that owns its arguments.
      {{"ombrel", "--help"}, Mode::Help, {}},
      {{"ombrel", "-h"}, Mode::Help, {}},
      {{"ombrel", "--bogus", "--mcp", "--help"}, Mode::Help, {}},
      {{"ombrel", "--version", "--help"}, Mode::Help, {}},
      {{"ombrel", "--version"}, Mode::Version, {}},
      {{"ombrel", "--mcp", "--version"}, Mode::Version, {}},
      {{"ombrel", "--vm-attach", "/vm", "--version"}, Mode::Version, {}},
      {{"ombrel", "--import-ghostty", "--help"}, Mode::ImportGhostty, {"--help"}},
      {{"ombrel", "--sandbox-exec", "--version"}, Mode::SandboxExec, {"--version"}},
      // After "--" nothing is an option; a lone "-" never is.
      {{"ombrel", "--", "--bogus", "--help"}, Mode::Windowed, {}},
      {{"ombrel", "-"}, Mode::Windowed, {}},
      {{"--help"}, Mode::Windowed, {}},
  };
  for (const auto& c : cases) {
    const auto choice = ot::app::choose_mode(c.argv);
    EXPECT_EQ(choice.mode, c.mode) << testing::PrintToString(c.argv);
    EXPECT_EQ(choice.args, c.args) << testing::PrintToString(c.argv);
  }
}

}  // namespace
