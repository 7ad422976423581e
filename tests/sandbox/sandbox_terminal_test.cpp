// A light sandbox's terminal for real: pty_spawn with a light spec starts zsh, bash and fish
// through the program's sandbox-exec mode and bubblewrap, with the integration running inside
// the walls (prompt marks, command-log rows), histories in the scratch folder, and the walls
// felt from the shell.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmdlog/cmdlog_test_support.hpp"
#include "cmdlog/scanner.hpp"
#include "cmdlog/terminal_log_link.hpp"
#include "sandbox/sandbox_host_link.hpp"
#include "sandbox/sandbox_spec.hpp"
#include "shell_integration/integration_files_link.hpp"
#include "shell_integration/shell_integration.hpp"
#include "support/channel_sink.hpp"
#include "terminals/pty_spawn.hpp"
#include "terminals/ptys.hpp"
#include "terms/terms_flag.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ot::test::ChannelSink;
using ot::test::put_env;
using ot::test::read_file;
using ot::test::write_file;

// An upper limit for one wait. It is shorter than the `sleep 100` used below, so that command
// can't end by itself within a wait.
constexpr auto kWait = 30s;

// Each test runs once per shell path. SetUp builds a home and the services that pty_spawn takes,
// spawn() starts the shell, and run() follows the command records in its output. The log behind
// the services is the one the tests read through f_, so output, log rows and files can be checked
// against each other.
class SandboxTerminal : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "share");
    fs::create_directories(home_ / "private");
    fs::create_directories(home_ / ".local/share/fish/generated_completions");
    put_env("HOME", home_.string());
    put_env("XDG_CONFIG_HOME", (home_ / ".config").string());
    put_env("XDG_DATA_HOME", (home_ / ".local/share").string());
    put_env("OT_DATA_DIR", data_.string());
    // Unset, together with ZDOTDIR, so that values from the environment of the test run don't
    // steer the shells away from the fixture's folders.
    put_env("OT_API_DIR", std::nullopt);
    put_env("ZDOTDIR", std::nullopt);
    // By default zsh saves no history to a file, so SAVEHIST must be set for the history check at
    // the end of the first test to find anything.
    write_file(home_ / ".zshrc", "PS1='%# '\nSAVEHIST=100\nHISTSIZE=100\n");
    // Created empty, so a later append that got through the walls would show.
    write_file(home_ / ".bashrc", "");
    ot::terms::set_terms_accepted(true);

    // The integration files have to exist before the service below is built from their paths.
    auto paths = ot::shell_integration::write_shell_integration(data_);
    ASSERT_TRUE(paths) << paths.error();
    services_.ptys = std::make_shared<ot::terminals::Ptys>();
    services_.log = ot::cmdlog::terminal_log_link(f_.shared());
    services_.integration = ot::shell_integration::integration_files_link(
        std::make_shared<ot::shell_integration::ShellIntegration>(*paths));
    services_.sandboxes = ot::sandbox::sandbox_host(OT_TERMINAL_PROGRAM);
  }

  std::expected<std::uint32_t, std::string> spawn(ot::sandbox::SandboxSpec spec,
                                                  std::optional<std::string> cwd = std::nullopt) {
    // The shell is chosen through the environment and has to be set before pty_spawn runs.
    put_env("SHELL", GetParam());
    ot::terminals::SpawnRequest request;
    // type() writes under the same window name; the two must stay equal.
    request.window = "term-2";
    request.cols = 100;
    request.rows = 30;
    request.cwd = std::move(cwd);
    request.sandbox = std::move(spec);
    // The sinks belong to the fixture, not to one spawn, so their output piles up and searches
    // need a starting offset.
    request.on_data = on_data_;
    request.on_exit = on_exit_;
    return ot::terminals::pty_spawn(request, services_);
  }

  void type(std::uint32_t id, const std::string& text) {
    services_.ptys->write_from("term-2", id, text);
  }

  // Runs a line and waits for its end record; the offset after it.
  std::optional<std::size_t> run(std::uint32_t id, const std::string& token,
                                 const std::string& line, std::size_t from) {
    type(id, line + "\r");
    // Searching from the given offset skips the records of earlier commands, which carry the same
    // token. The end record is then sought after this start, so an old end can't be taken for this
    // command's.
    auto cmd = on_data_->wait_for("\x1b]7337;cmd;" + token, kWait, from);
    if (!cmd) return std::nullopt;
    auto end = on_data_->wait_for("\x1b]7337;end;" + token + ";", kWait, *cmd);
    if (!end) return std::nullopt;
    // One further on, so that a search from here doesn't find the same end record again.
    return *end + 1;
  }

  bool fish() const { return std::string(GetParam()).ends_with("/fish"); }

  // Has to stay ahead of home_ and data_: members are initialised in the order they are declared,
  // and both paths come from its temporary folder.
  ot::test::LogFixture f_{true};
  const fs::path home_ = f_.tmp() / "home";
  const fs::path data_ = f_.tmp() / "data";
  ot::terminals::TerminalServices services_;
  std::shared_ptr<ChannelSink> on_data_ = std::make_shared<ChannelSink>();
  std::shared_ptr<ChannelSink> on_exit_ = std::make_shared<ChannelSink>();
};

TEST_P(SandboxTerminal, TheIntegrationRunsInsideTheWalls) {
  auto id = spawn({.kind = "light", .id = "box", .shares = {{(home_ / "share").string(), true}}});
  ASSERT_TRUE(id) << id.error();
  const auto token = ot::cmdlog::cmdlog_token(f_.log(), *id);
  ASSERT_TRUE(token);
  // An end record arrives before anything is typed and marks the shell as ready. Its offset is
  // where the first run() starts searching.
  auto ready = on_data_->wait_for("\x1b]7337;end;" + *token + ";", kWait);
  ASSERT_TRUE(ready) << on_data_->data();
  ASSERT_TRUE(on_data_->wait_for("\x1b]133;A\x07", kWait)) << on_data_->data();
  ASSERT_TRUE(on_data_->wait_for("[sandbox]", kWait)) << on_data_->data();
  const fs::path scratch = fs::canonical(data_) / "sandboxes/box";

  const std::string share = (home_ / "share/out").string();
  // The variable goes in unexpanded. The shell writes `sb-light` to the shared file, while the log
  // and the history keep the text as typed, and the checks below rely on both.
  auto at = run(*id, *token, "echo \"sb-$OMBREL_SANDBOX\" > " + share, *ready);
  ASSERT_TRUE(at) << on_data_->data();
  at = run(*id, *token, "echo changed >> ~/.bashrc", *at);
  ASSERT_TRUE(at) << on_data_->data();
  // The shell keeps its terminal: an interrupt reaches the program in the foreground. The shell
  // below the walls' own processes counts as idle, the program as busy.
  EXPECT_EQ(ot::terminals::ptys_busy(*services_.ptys, std::nullopt, std::nullopt),
            std::vector<std::string>{});
  // Typed directly, since run() would wait for an end record that doesn't come before the
  // interrupt.
  type(*id, "sleep 100\r");
  auto slept = on_data_->wait_for("\x1b]7337;cmd;" + *token, kWait, *at);
  ASSERT_TRUE(slept) << on_data_->data();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The start record can come before sleep is the foreground program, so the state is polled. The
  // loop just stops at the deadline; the check after it decides.
  while (ot::terminals::ptys_busy(*services_.ptys, std::nullopt, std::nullopt) !=
             std::vector<std::string>{"sleep"} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ot::terminals::ptys_busy(*services_.ptys, std::nullopt, std::nullopt),
            std::vector<std::string>{"sleep"});
  // Ctrl-C as the keyboard sends it; the terminal has to turn it into an interrupt.
  type(*id, "\x03");
  const auto interrupted_by = std::chrono::steady_clock::now() + 10s;
  ASSERT_TRUE(on_data_->wait_for("\x1b]7337;end;" + *token + ";", kWait, *slept))
      << on_data_->data();
  // Ten seconds is far below the hundred of the sleep, so the interrupt must have ended it.
  EXPECT_LT(std::chrono::steady_clock::now(), interrupted_by);
  EXPECT_EQ(read_file(home_ / "share/out"), "sb-light\n");
  EXPECT_EQ(read_file(home_ / ".bashrc"), "");

  const auto rows = f_.rows();
  // The echo, the refused append and the sleep; the `exit` has not been typed yet.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].command, "echo \"sb-$OMBREL_SANDBOX\" > " + share);
  EXPECT_EQ(rows[0].exit_code, 0);
  EXPECT_TRUE(rows[0].sandbox);
  // The shell couldn't open .bashrc for the append, and the log must show that as a failure.
  EXPECT_NE(rows[1].exit_code, 0);

  type(*id, "exit\r");
  // Shells save their history as they leave, so the files are read only after the exit event.
  ASSERT_TRUE(on_exit_->wait_json(kWait)) << on_data_->data();
  // fish keeps no history in a sandbox; zsh and bash keep theirs in the scratch folder.
  if (!fish()) {
    const fs::path history =
        scratch / (std::string(GetParam()).ends_with("/zsh") ? "history" : "bash_history");
    EXPECT_NE(read_file(history).find("sb-$OMBREL_SANDBOX"), std::string::npos) << history;
  }
  // Nothing may have landed in the home's own history files, whichever shell ran.
  EXPECT_FALSE(fs::exists(home_ / ".bash_history"));
  EXPECT_FALSE(fs::exists(home_ / ".zsh_history"));
}

TEST_P(SandboxTerminal, AHiddenHomeStartsInTheScratchFolder) {
  // The requested folder lies in the hidden home, where the shell can't start, so it must begin in
  // its scratch folder instead.
  auto id = spawn({.kind = "light", .id = "hid", .home = "pick", .hide_rest = true},
                  (home_ / "private").string());
  ASSERT_TRUE(id) << id.error();
  const auto token = ot::cmdlog::cmdlog_token(f_.log(), *id);
  ASSERT_TRUE(token);
  auto ready = on_data_->wait_for("\x1b]7337;end;" + *token + ";", kWait);
  ASSERT_TRUE(ready) << on_data_->data();
  // The terminal echoes the typed line, so looking for a literal "listed" would match the input.
  // The product appears as 42 only if the echo really ran. Fish needs its own syntax for it, with
  // the star quoted against globbing.
  const std::string product = fish() ? "(math 6 '*' 7)" : "$((6*7))";
  ASSERT_TRUE(run(*id, *token, "pwd; ls ~/private && echo listed-" + product, *ready))
      << on_data_->data();
  // Resolved first, since `pwd` and the log row are compared with the real path.
  const std::string scratch = (fs::canonical(data_) / "sandboxes/hid").string();
  EXPECT_NE(on_data_->data().find(scratch + "\r\n"), std::string::npos) << on_data_->data();
  EXPECT_EQ(on_data_->data().find("listed-42"), std::string::npos);
  const auto rows = f_.rows();
  // The whole typed line, with its semicolon and `&&`, counts as one command.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cwd, scratch);
  type(*id, "exit\r");
  ASSERT_TRUE(on_exit_->wait_json(kWait));
}

INSTANTIATE_TEST_SUITE_P(Shells, SandboxTerminal,
                         ::testing::Values("/usr/bin/zsh", "/usr/bin/bash", "/usr/bin/fish"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names can't hold slashes, so /usr/bin/zsh becomes just "zsh".
                           return std::string(fs::path(info.param).filename());
                         });

}  // namespace
