// The whole road of a typed line in the application: pty_spawn starts the person's shell with
// the integration files the set-up wrote, the terminal's reader hands its output to the command
// log, and the row lands in commands.db with the terminal's labels, even when another program
// holds the database locked for a while; when the terminal ends, its token no longer counts. On the
// way the token is handed over in a file that never outlives the terminal's start, whatever the
// shell does with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cmdlog/cmdlog_test_support.hpp"
#include "cmdlog/scanner.hpp"
#include "cmdlog/terminal_log_link.hpp"
#include "sandbox/sandbox_spec.hpp"
#include "shell_integration/integration_files_link.hpp"
#include "shell_integration/shell_integration.hpp"
#include "support/channel_sink.hpp"
#include "terminals/pty_spawn.hpp"
#include "terminals/ptys.hpp"
#include "terminals/token_file.hpp"
#include "terms/terms_flag.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ot::test::ChannelSink;
using ot::test::LogFixture;
using ot::test::put_env;

// A light sandbox that walls nothing in: the shell runs through env, with its integration files
// and history in a scratch folder as a real sandbox keeps them.
class OpenSandbox : public ot::terminals::SandboxHost {
 public:
  explicit OpenSandbox(fs::path scratch) : scratch_(std::move(scratch)) {}
  std::expected<ot::terminals::SandboxLaunch, std::string> prepare_sandbox(
      const ot::sandbox::SandboxSpec&, const ot::terminals::SandboxInputs&) override {
    if (auto written = ot::shell_integration::write_shell_integration(scratch_); !written) {
      return std::unexpected(written.error());
    }
    return ot::terminals::SandboxLaunch{"/usr/bin/env", {}, scratch_, nullptr};
  }

 private:
  fs::path scratch_;
};

class TerminalRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".local/share/fish/generated_completions");
    put_env("HOME", home_.string());
    put_env("XDG_CONFIG_HOME", (home_ / ".config").string());
    put_env("XDG_DATA_HOME", (home_ / ".local/share").string());
    put_env("OT_DATA_DIR", data_.string());
    put_env("ZDOTDIR", std::nullopt);
    ot::terms::set_terms_accepted(true);

    auto paths = ot::shell_integration::write_shell_integration(data_);
    ASSERT_TRUE(paths) << paths.error();
    services_.ptys = std::make_shared<ot::terminals::Ptys>();
    services_.log = ot::cmdlog::terminal_log_link(f_.shared());
    services_.integration = ot::shell_integration::integration_files_link(
        std::make_shared<ot::shell_integration::ShellIntegration>(*paths));
  }

  std::expected<std::uint32_t, std::string> spawn(
      const char* shell, std::optional<ot::sandbox::SandboxSpec> sandbox = std::nullopt) {
    put_env("SHELL", shell);
    ot::terminals::SpawnRequest request;
    request.window = "term-4";
    request.cols = 100;
    request.rows = 30;
    request.sandbox = std::move(sandbox);
    request.on_data = on_data_;
    request.on_exit = on_exit_;
    return ot::terminals::pty_spawn(request, services_);
  }

  // The files waiting in a token folder.
  static std::size_t waiting(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  LogFixture f_{true};
  const fs::path home_ = f_.tmp() / "home";
  const fs::path data_ = f_.tmp() / "data";
  ot::terminals::TerminalServices services_;
  std::shared_ptr<ChannelSink> on_data_ = std::make_shared<ChannelSink>();
  std::shared_ptr<ChannelSink> on_exit_ = std::make_shared<ChannelSink>();
};

class TerminalPath : public TerminalRoad, public ::testing::WithParamInterface<const char*> {};

TEST_P(TerminalPath, ATypedLineBecomesARowOfItsTerminal) {
  auto id = spawn(GetParam());
  ASSERT_TRUE(id) << id.error();
  f_.log().set_names(*id, "Session 1", "Terminal 1");

  const auto token = ot::cmdlog::cmdlog_token(f_.log(), *id);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
  const std::string end = "\x1b]7337;end;" + *token + ";";
  auto ready = on_data_->wait_for(end, 20s);
  ASSERT_TRUE(ready) << on_data_->data();
  // The shell took its token and removed the file.
  EXPECT_TRUE(fs::is_directory(ot::terminals::token_folder(data_)));
  EXPECT_EQ(waiting(ot::terminals::token_folder(data_)), 0u);

  services_.ptys->write_from("term-4", *id, "echo e2e | grep -c x\r");
  auto cmd = on_data_->wait_for("\x1b]7337;cmd;" + *token, 20s, *ready);
  ASSERT_TRUE(cmd) << on_data_->data();
  ASSERT_TRUE(on_data_->wait_for(end + "1\x07", 20s, *cmd)) << on_data_->data();

  const auto rows = f_.rows();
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
  services_.ptys->write_from("term-4", *id, "exit\r");
  ASSERT_TRUE(on_exit_->wait_json(20s));
  EXPECT_FALSE(ot::cmdlog::cmdlog_token(f_.log(), *id));
  EXPECT_EQ(f_.log().labels(*id).window, "term-4");
}

INSTANTIATE_TEST_SUITE_P(Shells, TerminalPath,
                         ::testing::Values("/usr/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(fs::path(info.param).filename());
                         });

// A zsh whose .zshrc hands the terminal to another program never reaches the integration: the
// file waits while the terminal runs and goes with its end. A shell that can't start leaves
// none.
TEST_F(TerminalRoad, ATokenFileNoShellTookGoesWithTheTerminal) {
  const fs::path folder = ot::terminals::token_folder(data_);
  ot::test::write_file(home_ / ".zshrc", "exec /bin/sh\n");
  auto id = spawn("/usr/bin/zsh");
  ASSERT_TRUE(id) << id.error();
  ot::test::write_file(home_ / "probe.sh", "echo ran-$((40+2))\n");
  services_.ptys->write_from("term-4", *id, "sh \"$HOME/probe.sh\"\r");
  ASSERT_TRUE(on_data_->wait_for("ran-42", 20s)) << on_data_->data();
  EXPECT_EQ(waiting(folder), 1u);
  services_.ptys->write_from("term-4", *id, "exit\r");
  ASSERT_TRUE(on_exit_->wait_json(20s));
  EXPECT_EQ(waiting(folder), 0u);

  EXPECT_EQ(spawn("/nowhere/zsh"),
            std::unexpected(std::string("Unable to spawn /nowhere/zsh because it does not exist")));
  EXPECT_EQ(waiting(folder), 0u);
}

// In a light sandbox the shell may reach only its scratch folder of the data folder: its token
// waits there, and its lines still land, marked as sandboxed.
TEST_F(TerminalRoad, ASandboxedShellTakesItsTokenFromItsScratchFolder) {
  const fs::path scratch = data_ / "sandboxes" / "box";
  services_.sandboxes = std::make_shared<OpenSandbox>(scratch);
  auto spec = ot::sandbox::read_sandbox_spec(nlohmann::json{{"kind", "light"}});
  ASSERT_TRUE(spec) << spec.error();
  auto id = spawn("/usr/bin/bash", *spec);
  ASSERT_TRUE(id) << id.error();
  const auto token = ot::cmdlog::cmdlog_token(f_.log(), *id);
  ASSERT_TRUE(token);
  const std::string end = "\x1b]7337;end;" + *token + ";";
  auto ready = on_data_->wait_for(end, 20s);
  ASSERT_TRUE(ready) << on_data_->data();
  EXPECT_TRUE(fs::is_directory(ot::terminals::token_folder(scratch)));
  EXPECT_EQ(waiting(ot::terminals::token_folder(scratch)), 0u);
  EXPECT_FALSE(fs::exists(ot::terminals::token_folder(data_)));

  services_.ptys->write_from("term-4", *id, "echo walled\r");
  ASSERT_TRUE(on_data_->wait_for(end + "0\x07", 20s, *ready)) << on_data_->data();
  const auto rows = f_.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].command, "echo walled");
  EXPECT_TRUE(rows[0].sandbox);
}

// The sqlite3 program holding a database in a write transaction until it is told to commit.
class LockingSqlite {
 public:
  explicit LockingSqlite(const fs::path& db) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("sqlite3", "sqlite3", db.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LockingSqlite() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // True once the program holds the lock.
  bool lock() { return say("BEGIN IMMEDIATE;\nSELECT 'locked';\n") && heard("locked"); }
  bool commit() { return say("COMMIT;\nSELECT 'committed';\n") && heard("committed"); }

 private:
  bool say(const std::string& text) {
    return to_ >= 0 && ::write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  bool heard(const std::string& word) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (got.find(word) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) return false;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got.find(word) != std::string::npos;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// While another program holds commands.db locked, the terminal's output goes on at once; the
// command lines wait and land, with their ends, once the lock goes.
TEST_F(TerminalRoad, ALockedCommandLogHoldsNoOutputAndKeepsTheLines) {
  auto id = spawn("/usr/bin/bash");
  ASSERT_TRUE(id) << id.error();
  const auto token = ot::cmdlog::cmdlog_token(f_.log(), *id);
  ASSERT_TRUE(token);
  const std::string end = "\x1b]7337;end;" + *token + ";";
  auto ready = on_data_->wait_for(end, 20s);
  ASSERT_TRUE(ready) << on_data_->data();

  LockingSqlite locker(f_.tmp() / "commands.db");
  ASSERT_TRUE(locker.lock());
  std::size_t from = *ready;
  for (int i = 0; i < 3; ++i) {
    const auto typed = std::chrono::steady_clock::now();
    services_.ptys->write_from("term-4", *id, "echo run-$((40+2))-" + std::to_string(i) + "\r");
    const auto shown = on_data_->wait_for("run-42-" + std::to_string(i), 20s, from);
    ASSERT_TRUE(shown) << on_data_->data();
    // Recording held each command's output for as long as the database waited for the lock.
    EXPECT_LT(std::chrono::steady_clock::now() - typed, 3s) << "command " << i;
    const auto prompt = on_data_->wait_for(end + "0\x07", 20s, *shown);
    ASSERT_TRUE(prompt) << on_data_->data();
    from = *prompt;
  }

  ASSERT_TRUE(locker.commit());
  const auto rows = f_.rows();
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].command, "echo run-$((40+2))-" + std::to_string(i));
    EXPECT_EQ(rows[i].exit_code, 0);
  }
  EXPECT_EQ(f_.log().losses().count, 0u);
}

}  // namespace
