// The real program's --help, --version and refusal of an unknown option: output and exit code,
// with no display to open a window on and a data folder that must stay untouched.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/usage.hpp"
#include "support/run_program.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::test::TempDir;

using Outcome = ot::test::ProgramExit;

Outcome run_program(const TempDir& tmp, std::vector<std::string> args) {
  args.insert(args.begin(), OT_APP_BINARY);
  // No DISPLAY or WAYLAND_DISPLAY: a start that tried to open a window would fail visibly.
  return ot::test::run_program(
      std::move(args),
      {"HOME=" + (tmp.path() / "home").string(), "OT_DATA_DIR=" + (tmp.path() / "data").string(),
       "XDG_RUNTIME_DIR=" + tmp.path().string(), "PATH=/usr/bin:/bin"},
      tmp.path(), std::chrono::seconds(30));
}

TEST(CommandLine, HelpVersionAndUnknownOptionsEndWithoutAWindow) {
  const std::string help = ot::app::usage_text();
  const std::string version = std::string("ombrel-terminal ") + OT_PROJECT_VERSION + "\n";
  const std::string refusal =
      "ombrel-terminal: unknown option '--bogus' (see ombrel-terminal --help)\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--version"}, 0, version, ""},
      {{"--bogus"}, 2, "", refusal},
      {{"--mcp", "--bogus"}, 2, "", refusal},
      {{"--MCP"}, 2, "", "ombrel-terminal: unknown option '--MCP' (see ombrel-terminal --help)\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const Outcome run = run_program(tmp, c.args);
    const std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(run.code, c.code) << shown << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << shown;
    EXPECT_EQ(run.err, c.err) << shown;
    // A windowed start claims the data folder first of all.
    EXPECT_FALSE(fs::exists(tmp.path() / "data")) << shown;
  }
}

TEST(CommandLine, HelpNamesTheModesAndThePersonsVariablesButNoTestSwitches) {
  const std::string help = ot::app::usage_text();
  for (const char* named :
       {"--mcp", "--import-ghostty", "--help", "--version", "--sandbox-exec", "--vm-attach",
        "Internal", "OT_DATA_DIR", "OT_API_DIR", "OT_SETTINGS_FILE", "OT_KEYS_FILE",
        "OT_THEMES_DIR", "OT_VM_ROOT", "OT_AUDIT_HELPER_SOCK"}) {
    EXPECT_NE(help.find(named), std::string::npos) << named;
  }
  for (const char* hidden : {"OT_SMOKE", "OT_TEST_", "OT_SM_", "OT_VM_MACHINE"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
}

// The program is only its entry: moved away from the application library beside it, it says so
// in one line naming the file, and ends with 1.
TEST(CommandLine, AProgramWithoutItsApplicationLibrarySaysWhichFileIsMissing) {
  TempDir tmp;
  const fs::path alone = tmp.path() / "alone" / "ombrel-terminal";
  fs::create_directories(alone.parent_path());
  fs::copy_file(OT_APP_BINARY, alone);
  const Outcome run = ot::test::run_program({alone.string(), "--version"},
                                            {"HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin"},
                                            tmp.path(), std::chrono::seconds(30));
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  const std::string prefix = "Ombrel Terminal: couldn't load the application: " +
                             (alone.parent_path() / "app" / "libombrel-terminal-app.so").string() +
                             ": ";
  EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

}  // namespace
