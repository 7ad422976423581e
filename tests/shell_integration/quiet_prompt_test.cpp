// The integration's hooks start no process: each shell runs under strace on a real PTY, and once
// the first typed program has run, the only processes that appear are the typed programs, one
// fork and one exec each, while every line still reaches the command log.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdlog/cmdlog_test_support.hpp"
#include "core/random.hpp"
#include "shell_integration/shell_integration.hpp"
#include "shell_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ot::test::LogFixture;
using ot::test::Row;
using ot::test::ShellOptions;
using ot::test::ShellSession;
using ot::test::write_file;

// What the trace shows: processes made (threads left out) and the programs each one ran.
struct Trace {
  int processes = 0;
  std::vector<std::string> programs;
  std::vector<std::string> lines;  // for the failure message
};

// Reads strace -f output after the line where a program with `mark` among its arguments was
// executed.
Trace read_trace(const fs::path& file, const std::string& mark) {
  Trace t;
  std::ifstream in(file);
  std::string line;
  bool started = false;
  std::map<std::string, std::string> pending_exec;  // pid -> program of an unfinished execve
  std::string before;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    // strace pads the pid to a width of its own, so a short pid is followed by more spaces.
    const std::size_t start = line.find_first_not_of(' ', space);
    if (start == std::string::npos) continue;
    const std::string call = line.substr(start);
    if (!started) {
      started = call.starts_with("execve(") && call.find('"' + mark + '"') != std::string::npos;
      before += line + "\n";
      continue;
    }
    if (call.starts_with("+++") || call.starts_with("---")) continue;
    t.lines.push_back(line);
    const bool makes = call.starts_with("clone(") || call.starts_with("clone3(") ||
                       call.starts_with("fork(") || call.starts_with("vfork(");
    if (makes && call.find("CLONE_THREAD") == std::string::npos) ++t.processes;
    const auto quoted = [&] {
      const std::size_t open = call.find('"');
      return call.substr(open + 1, call.find('"', open + 1) - open - 1);
    };
    if (call.starts_with("execve(")) {
      if (call.ends_with("<unfinished ...>")) {
        pending_exec[pid] = quoted();
      } else if (call.ends_with(" = 0")) {
        t.programs.push_back(quoted());
      }
    } else if (call.starts_with("<... execve resumed>") && call.ends_with(" = 0")) {
      t.programs.push_back(pending_exec[pid]);
    }
  }
  EXPECT_TRUE(started) << "the mark never ran:\n" << before;
  return t;
}

class QuietPrompt : public ::testing::TestWithParam<const char*> {};

TEST_P(QuietPrompt, OnlyTheTypedProgramsStart) {
  LogFixture f(true);
  const fs::path home = f.tmp() / "home";
  fs::create_directories(home / ".config/fish");
  // fish's own default prompt asks git about the folder at every prompt; the person's prompt is
  // theirs, so a plain one keeps the trace to what the integration does.
  write_file(home / ".config/fish/config.fish", "function fish_prompt; printf '> '; end\n");
  auto paths = ot::shell_integration::write_shell_integration(f.tmp() / "data");
  ASSERT_TRUE(paths) << paths.error();
  const fs::path trace = f.tmp() / "trace.txt";
  const std::string token = ot::core::random_token();
  ShellOptions options{GetParam(),
                       home,
                       *paths,
                       token,
                       std::nullopt,
                       {},
                       {"/usr/bin/strace", "-f", "-q", "-o", trace.string(), "-e",
                        "trace=execve,clone,clone3,fork,vfork"}};
  ShellSession s(options, f.shared(), 1);
  ASSERT_TRUE(s.wait_ready()) << s.output();

  const std::string mark = "ot-quiet-mark";
  // Builtins start nothing; each program starts once. One folder has a space and non-ASCII
  // letters, so the folder's record takes the long way through the encoder.
  fs::create_directories(home / "d \u00e9\u2713");
  const std::vector<std::string> typed = {
      ":",
      "/bin/true a",
      ":",
      "/bin/echo quiet",
      ":",
      "cd 'd \u00e9\u2713'",
      "/bin/ls -d .",
      "echo built in",
      "/bin/false",
      "false",
      "/bin/echo 'h\u00e9llo \u2713'",
      "pwd",
      "/bin/ls /nonexistent-ot",
      "cd ..",
      "true",
      "/bin/sh -c :",
      ":",
      "/bin/true 'b c'",
      ":",
      "/bin/echo done",
  };
  const std::vector<std::string> programs = {"/bin/true",  "/bin/echo", "/bin/ls",
                                             "/bin/false", "/bin/echo", "/bin/ls",
                                             "/bin/sh",    "/bin/true", "/bin/echo"};
  ASSERT_TRUE(s.run_line("/bin/true " + mark)) << s.output();
  for (const std::string& line : typed) ASSERT_TRUE(s.run_line(line)) << line << s.output();
  s.type("exit\r");
  // strace ends with the shell's own status; a tracer that was stopped early left the trace short.
  EXPECT_EQ(s.wait_exit(20s), 0) << s.output();

  const Trace t = read_trace(trace, mark);
  std::string shown;
  for (const std::string& l : t.lines) shown += l + "\n";
  EXPECT_EQ(t.programs, programs) << shown;
  EXPECT_EQ(t.processes, static_cast<int>(programs.size())) << shown;

  // The hooks ran all along: every line is in the log, with its folder.
  std::vector<std::string> logged;
  std::string cwd_of_echo;
  for (const Row& r : f.rows()) {
    logged.push_back(r.command);
    if (r.command == "echo built in") cwd_of_echo = r.cwd;
  }
  // "exit" makes a row only if the reader took the shell's last output before the test looked.
  if (!logged.empty() && logged.back() == "exit") logged.pop_back();
  std::vector<std::string> expected = {"/bin/true " + mark};
  expected.insert(expected.end(), typed.begin(), typed.end());
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(cwd_of_echo, (home / "d \u00e9\u2713").string());
}

INSTANTIATE_TEST_SUITE_P(Shells, QuietPrompt,
                         ::testing::Values("/usr/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(fs::path(info.param).filename());
                         });

}  // namespace
