// The real program's --help, --version and refusal of an unknown option: output and exit code,
// with no display to open a window on and a data folder that must stay untouched.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/usage.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::test::TempDir;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Outcome run_program(const TempDir& tmp, std::vector<std::string> args) {
  args.insert(args.begin(), OT_APP_BINARY);
  // No DISPLAY or WAYLAND_DISPLAY: a start that tried to open a window would fail visibly.
  std::vector<std::string> env = {"HOME=" + (tmp.path() / "home").string(),
                                  "OT_DATA_DIR=" + (tmp.path() / "data").string(),
                                  "XDG_RUNTIME_DIR=" + tmp.path().string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const fs::path out = tmp.path() / "stdout", err = tmp.path() / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  Outcome result;
  const int spawned = posix_spawn(&pid, OT_APP_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "spawn failed";
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end in time";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ot::test::read_file(out);
  result.err = ot::test::read_file(err);
  return result;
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

}  // namespace
