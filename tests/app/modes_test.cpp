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
      // Whole arguments, byte for byte: no case folding, prefixes or "=" forms.
      {{"ombrel", "--MCP"}, Mode::Windowed, {}},
      {{"ombrel", "--mcp=1"}, Mode::Windowed, {}},
      {{"ombrel", "--mcp "}, Mode::Windowed, {}},
      {{"ombrel", "--import-ghostty=Dracula"}, Mode::Windowed, {}},
      {{"ombrel", std::string("--mcp\0x", 7)}, Mode::Windowed, {}},
  };
  for (const auto& c : cases) {
    const auto choice = ot::app::choose_mode(c.argv);
    EXPECT_EQ(choice.mode, c.mode) << testing::PrintToString(c.argv);
    EXPECT_EQ(choice.args, c.args) << testing::PrintToString(c.argv);
  }
}

}  // namespace
