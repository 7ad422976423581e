// The whole road of a typed line in the application: pty_spawn starts the person's shell with
// the integration files the set-up wrote, the terminal's reader hands its output to the command
// log, and the row lands in commands.db with the terminal's labels; when the terminal ends, its
// token no longer counts.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cmdlog/cmdlog_test_support.hpp"
#include "cmdlog/scanner.hpp"
#include "cmdlog/terminal_log_link.hpp"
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
using ot::test::LogFixture;
using ot::test::put_env;

class TerminalPath : public ::testing::TestWithParam<const char*> {};

TEST_P(TerminalPath, ATypedLineBecomesARowOfItsTerminal) {
  LogFixture f(true);
  const fs::path home = f.tmp() / "home";
  fs::create_directories(home / ".local/share/fish/generated_completions");
  put_env("HOME", home.string());
  put_env("XDG_CONFIG_HOME", (home / ".config").string());
  put_env("XDG_DATA_HOME", (home / ".local/share").string());
  put_env("SHELL", GetParam());
  put_env("ZDOTDIR", std::nullopt);
  ot::terms::set_terms_accepted(true);

  auto paths = ot::shell_integration::write_shell_integration(f.tmp() / "data");
  ASSERT_TRUE(paths) << paths.error();
  ot::terminals::TerminalServices services;
  services.ptys = std::make_shared<ot::terminals::Ptys>();
  services.log = ot::cmdlog::terminal_log_link(f.shared());
  services.integration = ot::shell_integration::integration_files_link(
      std::make_shared<ot::shell_integration::ShellIntegration>(*paths));

  auto on_data = std::make_shared<ChannelSink>();
  auto on_exit = std::make_shared<ChannelSink>();
  ot::terminals::SpawnRequest request;
  request.window = "term-4";
  request.cols = 100;
  request.rows = 30;
  request.on_data = on_data;
  request.on_exit = on_exit;
  auto id = ot::terminals::pty_spawn(request, services);
  ASSERT_TRUE(id) << id.error();
  f.log().set_names(*id, "Session 1", "Terminal 1");

  const auto token = ot::cmdlog::cmdlog_token(f.log(), *id);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
  const std::string end = "\x1b]7337;end;" + *token + ";";
  auto ready = on_data->wait_for(end, 20s);
  ASSERT_TRUE(ready) << on_data->data();

  services.ptys->write_from("term-4", *id, "echo e2e | grep -c x\r");
  auto cmd = on_data->wait_for("\x1b]7337;cmd;" + *token, 20s, *ready);
  ASSERT_TRUE(cmd) << on_data->data();
  ASSERT_TRUE(on_data->wait_for(end + "1\x07", 20s, *cmd)) << on_data->data();

  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].command, "echo e2e | grep -c x");
  EXPECT_EQ(rows[0].exit_code, 1);
  EXPECT_EQ(rows[0].pty, *id);
  EXPECT_EQ(rows[0].window, "term-4");
  EXPECT_EQ(rows[0].session, "Session 1");
  EXPECT_EQ(rows[0].terminal, "Terminal 1");
  EXPECT_FALSE(rows[0].sandbox);
  EXPECT_EQ(rows[0].source, "typed");

  // The shell ends: the terminal's token, pending bytes and open command go; its labels stay.
  services.ptys->write_from("term-4", *id, "exit\r");
  ASSERT_TRUE(on_exit->wait_json(20s));
  EXPECT_FALSE(ot::cmdlog::cmdlog_token(f.log(), *id));
  EXPECT_EQ(f.log().labels(*id).window, "term-4");
}

INSTANTIATE_TEST_SUITE_P(Shells, TerminalPath,
                         ::testing::Values("/usr/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(fs::path(info.param).filename());
                         });

}  // namespace
