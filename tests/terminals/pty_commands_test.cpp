// The page's terminal commands through the real command table and dispatcher, with real bash,
// zsh and fish on real PTYs.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/version.hpp"
#include "terminal_fixture.hpp"
#include "terminals/pty_spawn.hpp"
#include "terms/terms_flag.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ot::test;
namespace terminals = ot::terminals;
namespace terms = ot::terms;
namespace platform = ot::platform;
using terminals::PtyIo;

// What this process holds: open descriptors, threads, and children left unreaped.
struct Holdings {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::vector<pid_t> zombies;
  bool operator==(const Holdings&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Holdings& h) {
  os << h.descriptors << " descriptors, " << h.threads << " threads, zombies:";
  for (const pid_t pid : h.zombies) os << " " << pid;
  return os;
}

std::size_t entries_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The state letter of a process, from after its name (which may hold anything) in its stat line,
// when its parent is `parent`.
std::optional<char> state_if_child_of(pid_t pid, pid_t parent) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  if (ppid != parent) return std::nullopt;
  return state;
}

bool has_thread(const std::string& name) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (read_file(it->path() / "comm") == name + "\n") return true;
  }
  return false;
}

bool has_thread_prefix(const std::string& prefix) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (read_file(it->path() / "comm").starts_with(prefix)) return true;
  }
  return false;
}

Holdings holdings() {
  Holdings h;
  h.descriptors = entries_in("/proc/self/fd");
  h.threads = entries_in("/proc/self/task");
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (state_if_child_of(pid, ::getpid()) == 'Z') h.zombies.push_back(pid);
  }
  return h;
}

// Kills what a test left running outside its terminals, however the test ends.
struct Leftovers {
  std::vector<pid_t> pids;
  ~Leftovers() {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  }
};

class ShellTerminal : public TerminalFixture, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Shells, ShellTerminal,
                         ::testing::Values("/usr/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

// A 0 x 0 pane, a resize, the environment table and the exit code, in one life of each shell.
TEST_P(ShellTerminal, SizeResizeEnvironmentAndExitCode) {
  use_shell(GetParam());
  put_env("TMUX", "/tmp/tmux-0/default,1,0");
  put_env("VSCODE_INJECTION", "1");
  put_env("KITTY_WINDOW_ID", "3");
  put_env("TERMINFO", "/opt/Kitty.app/terminfo");
  put_env("LANG", std::nullopt);
  put_env("SHELL", std::nullopt);  // the child gets the user database's
  const bool zsh = std::string_view(GetParam()).ends_with("zsh");
  // zsh 5.9's line editor crashes in a 2-column terminal, so zsh tells its size from its
  // start-up file, before the editor runs, and is made larger before anything is typed.
  if (zsh) write_file(home_ / ".zshrc", "PS1='%# '\nstty size > \"$HOME/start-size\"\n");
  // One channel for both, so the exit message's place among the output shows.
  const auto id = spawn("t", {{"cols", 0}, {"rows", 0}, {"onExit", {{"channel", "t.data"}}}});
  ASSERT_NE(id, 0u);
  if (zsh) {
    ASSERT_TRUE(out("t").wait_for("\x1b[?2004h", kWait));  // the line editor has started
    EXPECT_EQ(read_file(home_ / "start-size"), "1 2\n");
  } else {
    ASSERT_TRUE(run_and_wait("t", id, "stty size", "small")) << out("t").data();
    EXPECT_NE(out("t").data().find("1 2\r\n"), std::string::npos) << out("t").data();
  }

  ASSERT_EQ(call("pty_resize", {{"id", id}, {"cols", 100}, {"rows", 30}}), json(nullptr));
  const std::size_t from = out("t").data().size();
  ASSERT_TRUE(run_and_wait("t", id, "stty size; env > \"$HOME/env.txt\"", "big"));
  EXPECT_NE(out("t").data().find("30 100\r\n", from), std::string::npos);

  type(id, "exit 3\r");
  const auto code = out("t").wait_json(kWait);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->value, 3);
  EXPECT_EQ(out("t").json_count(), 1u);
  EXPECT_EQ(code->after_bytes, out("t").received()) << "output after the exit message";
  EXPECT_FALSE(terminals::pty_lookup(*ptys_, id));
  EXPECT_EQ(call("pty_write", {{"id", id}, {"data", "x"}}), json(nullptr));

  const std::string env = "\n" + read_file(home_ / "env.txt");
  for (const std::string& line :
       {fmt::format("OMBREL_TERMINAL_ID={}", id), std::string("OMBREL_WINDOW=term-1"),
        std::string("TERM=xterm-256color"), std::string("COLORTERM=truecolor"),
        std::string("TERM_PROGRAM=OmbrelTerminal"),
        fmt::format("TERM_PROGRAM_VERSION={}", ot::core::app_version()),
        std::string("LANG=en_US.UTF-8"),
        "SHELL=" + platform::user_database_shell().value_or("?") + "\n"}) {
    EXPECT_NE(env.find("\n" + line), std::string::npos) << line;
  }
  // Without the integration files nothing in the shell would read the command-log token, so it
  // is handed over in no form at all.
  for (const std::string gone : {"TMUX=", "VSCODE_INJECTION=", "KITTY_WINDOW_ID=", "TERMINFO=",
                                 "OMBREL_CMDLOG_TOKEN=", "OT_CMDLOG_TOKEN_FILE="}) {
    EXPECT_EQ(env.find("\n" + gone), std::string::npos) << gone;
  }
}

// The shell at its prompt is idle; a foreground program makes it busy; info names either.
TEST_P(ShellTerminal, BusyAndInfo) {
  use_shell(GetParam());
  fs::create_directories(home_ / "work dir");
  const std::string folder = (home_ / "work dir").string();
  const auto id = spawn("t", {{"cwd", folder}});
  ASSERT_TRUE(run_and_wait("t", id, "true", "ready"));
  const std::string shell_name = fs::path(GetParam()).filename().string();
  EXPECT_EQ(call("pty_busy", {{"ids", {id}}}), json::array());
  EXPECT_EQ(call("pty_info", {{"id", id}}), (json{{"process", shell_name}, {"cwd", folder}}));

  type(id, "sleep 30\r");
  // Nothing tells us when sleep has taken over the terminal (the shell's child is the shell
  // until it starts sleep); ask until it has.
  json busy;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    busy = *call("pty_busy", {{"ids", {id, 999}}});
    if (busy == json::array({"sleep"})) break;
  }
  EXPECT_EQ(busy, json::array({"sleep"}));
  EXPECT_EQ(call("pty_busy_all", json::object()), json::array({"sleep"}));
  EXPECT_EQ(call("pty_busy", {{"ids", json::array()}}), json::array());
  EXPECT_EQ(call("pty_info", {{"id", id}}), (json{{"process", "sleep"}, {"cwd", folder}}));
  // Another window sees neither the terminal's programs nor its info.
  EXPECT_EQ(call("pty_busy", {{"ids", {id}}}, "term-2"), json::array());
  EXPECT_EQ(call("pty_info", {{"id", id}}, "term-2"), json(nullptr));
  EXPECT_EQ(call("pty_info", {{"id", 4242}}), json(nullptr));
  EXPECT_EQ(ptys_->busy_programs(), std::vector<std::string>{"sleep"});
}

// A job left in the background holds the terminal open after its shell has gone; the shell's
// end must end the terminal all the same, with everything the shell wrote before it.
TEST_P(ShellTerminal, AShellThatEndsBesideABackgroundJobEndsItsTerminal) {
  use_shell(GetParam());
  Leftovers jobs;
  const auto id = spawn("t", {{"onExit", {{"channel", "t.data"}}}});
  const std::string job_file = (home_ / "job").string();
  const std::string last_pid = fish_ ? "$last_pid" : "$!";
  ASSERT_TRUE(run_and_wait(
      "t", id, "sleep 600 & disown; echo " + last_pid + " > '" + job_file + "'", "started"));
  jobs.pids.push_back(std::stoi(read_file(job_file)));
  type(id, "echo bye-" + std::string(fish_ ? "(math 1 + 1)" : "$((1+1))") + "; exit 4\r");
  const auto code = out("t").wait_json(kWait);
  ASSERT_TRUE(code) << out("t").data();
  EXPECT_EQ(code->value, 4);
  EXPECT_EQ(code->after_bytes, out("t").received()) << "output after the exit message";
  EXPECT_NE(out("t").data().find("bye-2"), std::string::npos) << out("t").data();
  EXPECT_FALSE(terminals::pty_lookup(*ptys_, id));
  // The job itself is not ours to end.
  EXPECT_EQ(::kill(jobs.pids[0], 0), 0);
}

// Closed panes whose shells left a quiet job holding the terminal: within the kill's bound every
// shell is reaped and its descriptors and reader thread are gone, while the jobs run on.
TEST_F(TerminalFixture, ClosedPanesWithBackgroundJobsLeaveNoZombieDescriptorOrThread) {
  use_shell("/usr/bin/bash");
  // Whatever the first terminal sets up once for the whole process is not a leak.
  const auto first = spawn("first");
  type(first, "exit\r");
  ASSERT_TRUE(exit_of("first").wait_json(kWait));
  // Its reader sends the exit code just before it lets go of the terminal and ends.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       has_thread(fmt::format("pty-{}", first)) && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
  }
  const Holdings before = holdings();
  ASSERT_TRUE(before.zombies.empty()) << before;

  constexpr int kPanes = 10;
  Leftovers jobs;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kPanes; ++i) {
    const std::string tag = fmt::format("p{}", i);
    ids.push_back(spawn(tag));
    const std::string job_file = (home_ / tag).string();
    ASSERT_TRUE(
        run_and_wait(tag, ids.back(), "sleep 600 & disown; echo $! > '" + job_file + "'", "up"));
    jobs.pids.push_back(std::stoi(read_file(job_file)));
  }
  const auto killed = std::chrono::steady_clock::now();
  for (const auto id : ids) EXPECT_EQ(call("pty_kill", {{"id", id}}), json(nullptr));
  const auto bound = killed + PtyIo::kKillGrace + 3s;
  for (int i = 0; i < kPanes; ++i) {
    const auto code = exit_of(fmt::format("p{}", i))
                          .wait_json(std::chrono::duration_cast<std::chrono::milliseconds>(
                              bound - std::chrono::steady_clock::now()));
    ASSERT_TRUE(code) << "pane " << i << " never ended";
    EXPECT_TRUE(code->value == 128 + SIGHUP || code->value == 128 + SIGKILL) << code->value;
  }
  Holdings after = holdings();
  for (const auto until = std::chrono::steady_clock::now() + 3s;
       after != before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    after = holdings();
  }
  EXPECT_EQ(after, before);
  for (const auto id : ids) EXPECT_FALSE(terminals::pty_lookup(*ptys_, id));
  // Only the shells were hung up; the disowned jobs are still there, and no zombie of ours.
  for (const pid_t job : jobs.pids) EXPECT_EQ(::kill(job, 0), 0) << job;
}

// However a pane ends while its shell's job still holds the terminal, the app lets go of its side
// of the terminal with the shell: the job keeps the terminal, the app keeps none of its
// descriptors.
TEST_F(TerminalFixture, AnEndedPaneLetsGoOfATerminalItsJobStillHolds) {
  use_shell("/usr/bin/bash");
  enum class End { ShellExits, PaneCloses, WindowCloses };
  struct Case {
    const char* name;
    const char* job;  // started in the background, writes its pid to $HOME/job
    End end;
  };
  const std::string quiet = "sleep 1000 & echo $! > \"$HOME/job\"";
  // Ignores the hang-up its shell passes on, and keeps writing to the terminal it inherited.
  const std::string chatty =
      "(trap '' HUP; while :; do echo tick; sleep 0.05; done) & echo $! > \"$HOME/job\"";
  const Case cases[] = {
      {"exit beside a quiet job", quiet.c_str(), End::ShellExits},
      {"exit beside a job writing to the terminal", chatty.c_str(), End::ShellExits},
      {"pane closed beside a job writing to the terminal", chatty.c_str(), End::PaneCloses},
      {"window closed beside a job writing to the terminal", chatty.c_str(), End::WindowCloses},
  };
  // Whatever the first terminal sets up once for the whole process is not a leak.
  const auto first = spawn("first");
  type(first, "exit\r");
  ASSERT_TRUE(exit_of("first").wait_json(kWait));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader of the terminal before sends the exit code just before it lets go and ends.
    for (auto until = std::chrono::steady_clock::now() + kWait;
         has_thread_prefix("pty-") && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
    }
    const std::size_t before = entries_in("/proc/self/fd");
    Leftovers jobs;
    const std::string tag = fmt::format("c{}", &c - cases);
    const auto id = spawn(tag);
    ASSERT_TRUE(run_and_wait(tag, id, c.job, "up"));
    jobs.pids.push_back(std::stoi(read_file(home_ / "job")));
    switch (c.end) {
      case End::ShellExits:
        type(id, "exit\r");
        break;
      case End::PaneCloses:
        EXPECT_EQ(call("pty_kill", {{"id", id}}), json(nullptr));
        break;
      case End::WindowCloses:
        ptys_->end_window("term-1");
        break;
    }
    ASSERT_TRUE(exit_of(tag).wait_json(PtyIo::kKillGrace + kWait));
    std::size_t after = entries_in("/proc/self/fd");
    for (const auto until = std::chrono::steady_clock::now() + PtyIo::kKillGrace + 5s;
         after != before && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      after = entries_in("/proc/self/fd");
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(::kill(jobs.pids[0], 0), 0) << "the job is not the app's to end";
  }
}

TEST_F(TerminalFixture, OtherWindowsCanNeitherWriteNorKillNorResize) {
  use_shell("/usr/bin/bash");
  write_file(home_ / "a-file", "");
  const auto id = spawn("t", {{"cwd", (home_ / "a-file").string()}});
  ASSERT_TRUE(run_and_wait("t", id, "true", "ready"));
  // A folder that isn't one gives the home folder.
  EXPECT_EQ((*call("pty_info", {{"id", id}}))["cwd"], home_.path().string());
  EXPECT_EQ(call("pty_resize", {{"id", id}, {"cols", 100}, {"rows", 50}}, "term-2"), json(nullptr));
  EXPECT_EQ(call("pty_write", {{"id", id}, {"data", "exit 7\r"}}, "term-2"), json(nullptr));
  EXPECT_EQ(call("pty_kill", {{"id", id}}, "term-2"), json(nullptr));
  const std::size_t from = out("t").data().size();
  ASSERT_TRUE(run_and_wait("t", id, "stty size", "still"));
  EXPECT_NE(out("t").data().find("24 80\r\n", from), std::string::npos);
  EXPECT_EQ(exit_of("t").json_count(), 0u);
  // The agent path has no window check.
  EXPECT_TRUE(terminals::pty_send(*ptys_, id, "echo sent-$((2+3))\r"));
  EXPECT_TRUE(out("t").wait_for("sent-5", kWait));

  EXPECT_EQ(call("pty_kill", {{"id", id}}), json(nullptr));
  const auto code = exit_of("t").wait_json(kWait);
  ASSERT_TRUE(code);
  // Ended by the hang-up, or, when it landed just before bash waited for input (where bash
  // notices it only with the next key), by the kill after the grace.
  EXPECT_TRUE(code->value == 128 + SIGHUP || code->value == 128 + SIGKILL) << code->value;
  EXPECT_FALSE(terminals::pty_send(*ptys_, id, "x"));
}

TEST_F(TerminalFixture, AFailedStartUsesUpItsIdAndSaysWhy) {
  const fs::path not_executable = home_ / "plain-file";
  write_file(not_executable, "");
  put_env("SHELL", "/usr/bin/bash");
  const auto first = spawn("a");
  const std::uint32_t spawned = terminals::ptys_spawned();
  struct Case {
    std::string shell;
    std::string reply;
  };
  const Case cases[] = {
      {"/nowhere/zsh", "Unable to spawn /nowhere/zsh because it does not exist"},
      {home_.path().string(),
       "Unable to spawn " + home_.path().string() + " because it is a directory"},
      {not_executable.string(),
       "Unable to spawn " + not_executable.string() + " because it is not executable"},
  };
  // Without a `shell` option the login shell is SHELL, used as it stands.
  for (const Case& c : cases) {
    put_env("SHELL", c.shell);
    EXPECT_EQ(call("pty_spawn", {{"cols", 80},
                                 {"rows", 24},
                                 {"onData", {{"channel", "x"}}},
                                 {"onExit", {{"channel", "y"}}}}),
              std::unexpected(c.reply));
  }
  put_env("SHELL", "/usr/bin/bash");
  EXPECT_EQ(spawn("b"), first + 4);
  EXPECT_EQ(terminals::ptys_spawned(), spawned + 1);
}

TEST_F(TerminalFixture, RefusalsAndArgumentErrors) {
  use_shell("/usr/bin/bash");
  const json channels = {{"onData", {{"channel", "d"}}}, {"onExit", {{"channel", "e"}}}};
  auto spawn_with = [&](json extra) {
    json args = {{"cols", 80}, {"rows", 24}};
    args.update(channels);
    args.update(extra);
    return call("pty_spawn", args);
  };
  EXPECT_EQ(spawn_with({{"vm", {{"id", "short"}}}}), std::unexpected(std::string("bad VM id")));
  EXPECT_EQ(spawn_with({{"vm", {{"id", "vm-12345678"}}}, {"sandbox", {{"kind", "light"}}}}),
            std::unexpected(std::string("VM support isn't available")));
  EXPECT_EQ(spawn_with({{"sandbox", {{"kind", "light"}}}}),
            std::unexpected(std::string("unsupported sandbox kind: light")));
  EXPECT_EQ(spawn_with({{"sandbox", {{"kind", "light"}, {"hideRest", nullptr}}}}),
            std::unexpected(std::string(
                "invalid args `sandbox` for command `pty_spawn`: invalid type: null, expected a "
                "boolean")));
  EXPECT_EQ(
      spawn_with({{"vm", {{"id", "vm-12345678"}, {"cpus", -1}}}}),
      std::unexpected(std::string(
          "invalid args `vm` for command `pty_spawn`: invalid value: integer `-1`, expected u32")));
  EXPECT_EQ(call("pty_resize", {{"id", 1}, {"cols", 70000}, {"rows", 1}}),
            std::unexpected(std::string("invalid args `cols` for command `pty_resize`: invalid "
                                        "value: integer `70000`, expected u16")));
  EXPECT_EQ(call("pty_write", {{"id", 1}}),
            std::unexpected(std::string("invalid args `data` for command `pty_write`: command "
                                        "pty_write missing required key data")));
  EXPECT_EQ(call("pty_busy", {{"ids", {1, -2}}}),
            std::unexpected(std::string("invalid args `ids` for command `pty_busy`: invalid "
                                        "value: integer `-2`, expected u32")));
  EXPECT_EQ(spawn_with({{"onData", 5}}),
            std::unexpected(std::string("invalid args `onData` for command `pty_spawn`: invalid "
                                        "type: integer `5`, expected a channel")));

  terms::set_terms_accepted(false);
  const std::uint32_t spawned = terminals::ptys_spawned();
  EXPECT_EQ(spawn_with(json::object()), std::unexpected(std::string(terms::kNotSetUp)));
  EXPECT_EQ(terminals::ptys_spawned(), spawned);
}

TEST_F(TerminalFixture, AnUnusableShellOptionWarnsAndStartsTheLoginShell) {
  const fs::path noexec = home_ / "zsh";
  write_file(noexec, "");
  use_shell(noexec.string());
  put_env("SHELL", "/usr/bin/bash");
  std::uint32_t id = 0;
  {
    StderrCapture capture(home_ / "stderr");
    id = spawn("t");
    EXPECT_EQ(capture.finish(), "shell \"" + noexec.string() +
                                    "\" (Options \u203a Terminals \u203a Shell) can't be started; "
                                    "using the login shell\n");
  }
  ASSERT_TRUE(run_and_wait("t", id, "true", "ready"));
  EXPECT_EQ((*call("pty_info", {{"id", id}}))["process"], "bash");

  // At start a second pane and the page's looks at the shell ask again: the line isn't repeated.
  StderrCapture quiet(home_ / "stderr2");
  const auto second = spawn("u");
  ASSERT_TRUE(run_and_wait("u", second, "true", "ready"));
  ASSERT_TRUE(call("shell_info", json::object()));
  const auto info = call("shell_info", json::object());
  EXPECT_EQ(quiet.finish(), "");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["setting"], noexec.string());
  EXPECT_EQ((*info)["setting_ok"], false);
  EXPECT_EQ((*info)["current"], "/usr/bin/bash");
  EXPECT_EQ((*info)["login"], "/usr/bin/bash");
  EXPECT_EQ((*info)["kind"], "bash");
  EXPECT_EQ((*info)["integrated"], true);
  const json bash_entry = {{"path", "/usr/bin/bash"}, {"kind", "bash"}};
  EXPECT_NE(std::find((*info)["available"].begin(), (*info)["available"].end(), bash_entry),
            (*info)["available"].end());
}

// A paste into a program that doesn't read must not freeze the app or the registry, and the
// interrupt must still reach the program, with the pasted lines never run.
TEST_F(TerminalFixture, ABlockedTerminalHoldsUpNothingAndCtrlCStillGetsThrough) {
  use_shell("/usr/bin/bash");
  const auto id = spawn("t");
  const auto other = spawn("o");
  ASSERT_TRUE(run_and_wait("t", id, "true", "ready"));
  type(id, "sleep 600\r");
  for (auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until &&
       ptys_->busy_programs() != std::vector<std::string>{"sleep"};
       std::this_thread::sleep_for(20ms)) {
  }
  ASSERT_EQ(ptys_->busy_programs(), std::vector<std::string>{"sleep"});

  std::string paste;
  while (paste.size() < (4u << 20)) paste += "echo RAN-$((40+2))\r";
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call("pty_write", {{"id", id}, {"data", paste}}), json(nullptr));
  EXPECT_EQ(call("pty_write", {{"id", id}, {"data", "more"}}), json(nullptr));
  EXPECT_EQ(call("pty_busy_all", json::object()), json::array({"sleep"}));
  ASSERT_TRUE(run_and_wait("o", other, "true", "other-terminal"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);

  const std::size_t from = out("t").data().size();
  type(id, "\x03");
  ASSERT_TRUE(run_and_wait("t", id, "true", "after"));
  EXPECT_EQ(out("t").data().find("RAN-42", from), std::string::npos);
  EXPECT_TRUE(ptys_->busy_programs().empty());
}

}  // namespace

// A page that reloads takes its channels with it; the terminal waits, paused, and a reloaded page
// of the same window takes it up where it is: what it showed first, then its output from there
// on, nothing missing and nothing twice, and its end on the new page's channel.
TEST_F(TerminalFixture, AReloadedPageTakesUpItsWindowsRunningTerminal) {
  use_shell("/usr/bin/bash");
  const auto id = spawn("old", {{"pane", "cid-aaaaaaaa"}});
  const auto stop = home_ / "stop";
  type(id, fmt::format("n=0; until [ -e '{}' ]; do n=$((n+1)); echo tick-$n; sleep 0.01; done\r",
                       stop.string()));
  ASSERT_TRUE(out("old").wait_for("tick-20\r\n", kWait));
  out("old").close();
  exit_of("old").close();

  EXPECT_EQ(call("pty_attachable", json::object(), "term-2"), json::array());
  const json listed = json::array({{{"id", id}, {"pane", "cid-aaaaaaaa"}}});
  EXPECT_EQ(call("pty_attachable", json::object()), listed);
  const json attach = {{"id", id},
                       {"cols", 100},
                       {"rows", 30},
                       {"onData", {{"channel", "new.data"}}},
                       {"onExit", {{"channel", "new.exit"}}}};
  EXPECT_FALSE(call("pty_attach", attach, "term-2"));
  EXPECT_FALSE(call("pty_attach", {{"id", id + 1},
                                   {"cols", 80},
                                   {"rows", 24},
                                   {"onData", {{"channel", "x.data"}}},
                                   {"onExit", {{"channel", "x.exit"}}}}));
  ASSERT_EQ(call("pty_attach", attach), json(nullptr));

  const std::string seen_before = out("old").data();
  const auto last_before = seen_before.rfind("tick-");
  const int before = std::stoi(seen_before.substr(last_before + 5));
  const std::string later = fmt::format("tick-{}\r\n", before + 30);
  ASSERT_TRUE(out("new").wait_for(later, kWait)) << "the job never went on";
  // Every line the job printed, in order, exactly once: the text from before the reload, then
  // the output from there on.
  const std::string text = out("new").data();
  int expected = 1;
  for (std::size_t at = text.find("tick-"); at != std::string::npos;
       at = text.find("tick-", at + 5)) {
    if (!std::isdigit(static_cast<unsigned char>(text[at + 5]))) continue;  // the typed line
    ASSERT_EQ(std::stoi(text.substr(at + 5)), expected) << "at byte " << at;
    ++expected;
  }
  EXPECT_GT(expected, before + 30);

  write_file(stop, "");
  type(id, "exit 3\r");
  const auto code = exit_of("new").wait_json(kWait);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->value, 3);
  EXPECT_EQ(call("pty_attachable", json::object()), json::array());
}
