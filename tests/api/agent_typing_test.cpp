// Typing into real shells on real PTYs over the real socket: run_command's four outcomes in
// bash, zsh, fish and dash, with and without the integration, and the checks before typing.
#include <gtest/gtest.h>

#include "api/agent_methods_fixture.hpp"

namespace {

using ot::test::json;
using namespace std::chrono_literals;

// Types commands into a shell through a terminal and judges the JSON replies an agent gets over
// the socket. A test first picks the shell, with or without integrate(), then spawns the terminal,
// connects as an agent in some mode and sends requests with ask(). Commands that check output
// carry arithmetic such as $((6*7)), so a 42 in the reply comes from the shell's run and not from
// the echo of the typed line. Tests that interrupt a command do it from a second connection on
// another thread, because the first is still waiting in ask() for its reply.
class Typing : public ot::test::AgentFixture {};

struct ShellCase {
  const char* shell;
  bool integrated;
  // GoogleTest finds this through argument-dependent lookup and prints a row as "/bin/bash with
  // the integration" instead of the raw bytes of the struct.
  friend void PrintTo(const ShellCase& c, std::ostream* out) {
    *out << c.shell << (c.integrated ? " with" : " without") << " the integration";
  }
};

class TypingInShells : public Typing, public ::testing::WithParamInterface<ShellCase> {};

// The steps share one terminal and build on each other: the first command waits for a new shell,
// the second meets a shell already at its prompt, and read_terminal later looks for what the first
// one printed.
TEST_P(TypingInShells, RunCommandReportsStatusAndOutputWithoutTheTypedLine) {
  const auto& c = GetParam();
  if (access(c.shell, X_OK) != 0) GTEST_SKIP() << c.shell << " is not installed";
  if (c.integrated) integrate();
  use_shell(c.shell);
  const auto id = spawn("t");
  auto socket = agent("full");
  // fish has no $((...)) expansion, so the product is computed by its math command in a command
  // substitution. The star is quoted there because fish would otherwise expand it as a file
  // pattern.
  const bool fish = std::string(c.shell).ends_with("fish");
  const std::string product = fish ? "(math 6 '*' 7)" : "$((6*7))";

  // The trailing false makes the line end with status 1 although echo succeeded, so a reply that
  // merely assumed success would be noticed. The output must equal "out-42" exactly: no typed
  // line, no prompt and no final line break.
  auto r = ask(socket, "run_command",
               {{"terminal", id}, {"command", "echo out-" + product + "; false"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["terminal"], id);
  EXPECT_EQ(r["result"]["exit_code"], 1);
  EXPECT_EQ(r["result"]["output"], "out-42") << r.dump();

  // The second command does not wait for the shell again, and a background job still finishes.
  r = ask(socket, "run_command", {{"terminal", id}, {"command", "true; sleep 0.1 &"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["exit_code"], 0) << r.dump();

  r = ask(socket, "read_terminal", {{"terminal", id}, {"lines", 9999}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  // A search, not a comparison: this text is the terminal's own, where prompts and typed lines can
  // surround the output that run_command returned alone.
  EXPECT_NE(r["result"]["text"].get<std::string>().find("out-42"), std::string::npos);

  // The reply to send_input carries no output or status, only that the text was accepted, so the
  // result of the echo is awaited separately in the terminal's output.
  r = ask(socket, "send_input",
          {{"terminal", id}, {"text", "echo typed-" + product}, {"enter", true}});
  EXPECT_EQ(r["result"], (json{{"ok", true}, {"terminal", id}})) << r.dump();
  EXPECT_TRUE(out("t").wait_for("typed-42", ot::test::kWait));
}

// Bash and dash have rows without the integration, while fish has none because run_command refuses
// it there; the last test of the file covers that refusal.
INSTANTIATE_TEST_SUITE_P(Shells, TypingInShells,
                         ::testing::Values(ShellCase{"/bin/bash", true},
                                           ShellCase{"/bin/bash", false},
                                           ShellCase{"/bin/zsh", true},
                                           ShellCase{"/usr/bin/fish", true},
                                           ShellCase{"/bin/dash", false}),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so the path is cut after its last slash: "/usr/bin/fish" with the
                           // integration becomes "fish_integrated". The suffix also keeps the two
                           // bash rows apart, as duplicate names are rejected.
                           std::string name = info.param.shell;
                           name = name.substr(name.rfind('/') + 1);
                           return name + (info.param.integrated ? "_integrated" : "_plain");
                         });

// Four phases run on one terminal and their order matters: a timeout leaves a program running,
// Ctrl-C frees the shell, a second command is interrupted while its caller waits, and the last
// command closes the terminal.
TEST_F(Typing, TimeOutCtrlCFromASecondConnectionAndTheTerminalClosing) {
  integrate();
  use_shell("/bin/bash");
  const auto id = spawn("t");
  auto socket = agent("full");

  const auto started = std::chrono::steady_clock::now();
  auto r = ask(socket, "run_command",
               {{"terminal", id}, {"command", "echo before; sleep 30"}, {"timeout_s", 1}});
  // The limit is 1 s and the sleep 30 s, so a reply within 5 s can only come from the timeout,
  // with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(r["result"]["finished"], false) << r.dump();
  EXPECT_EQ(r["result"]["output_so_far"], "before");
  EXPECT_EQ(r["result"]["note"],
            "still running; use read_terminal to check later or send_input with \"\\u0003\" to "
            "stop it");

  // The sleep still runs: run_command refuses the busy terminal.
  r = ask(socket, "run_command", {{"terminal", id}, {"command", "true"}});
  EXPECT_EQ(r["error"],
            "that terminal is busy running a program; use send_input, or another terminal");
  // \x03 is the byte Ctrl-C sends; the terminal turns it into an interrupt for the program in the
  // foreground.
  ASSERT_EQ(ask(socket, "send_input", {{"terminal", id}, {"text", "\x03"}})["result"]["ok"], true);
  // The reply to send_input may come before the sleep has died. Up to 500 rounds of 10 ms, about 5
  // s, wait until the terminal is no longer busy; without this the next run_command could be
  // refused like the one above.
  for (int i = 0;
       i < 500 &&
       !ot::terminals::ptys_busy(*ptys_, std::nullopt, std::vector<std::uint32_t>{id}).empty();
       ++i) {
    std::this_thread::sleep_for(10ms);
  }

  // A command interrupted from another connection ends with the shell's own end record.
  std::thread stopper([&] {
    auto second = agent("full", "stopper");
    // The delay lets the main thread's command reach its sleep. A Ctrl-C sent too early would hit
    // an idle prompt and leave the sleep to run its full 30 s.
    std::this_thread::sleep_for(1500ms);
    ask(second, "send_input", {{"terminal", id}, {"text", "\x03"}});
  });
  r = ask(socket, "run_command", {{"terminal", id}, {"command", "echo go; sleep 30"}});
  // Joined before the first ASSERT, which returns from the test when it fails: destroying a thread
  // that is still joinable would end the whole test program.
  stopper.join();
  ASSERT_TRUE(r.contains("result")) << r.dump();
  // Shells report death by a signal as 128 plus its number; SIGINT is 2, hence 130.
  EXPECT_EQ(r["result"]["exit_code"], 130) << r.dump();
  EXPECT_EQ(r["result"]["note"],
            "the command line was stopped before it finished (for example with Ctrl-C)");
  // Only the first two characters are compared, since the terminal may echo the interrupt as ^C
  // after "go".
  EXPECT_EQ(r["result"]["output"].get<std::string>().substr(0, 2), "go") << r.dump();

  // exit ends the shell itself, so no status of the line can follow, and the reply has to come
  // from the terminal's closing. Afterwards the id is unknown, which read_terminal and send_input
  // word differently.
  r = ask(socket, "run_command", {{"terminal", id}, {"command", "sleep 0.3; exit"}});
  EXPECT_EQ(r["result"]["terminal_closed"], true) << r.dump();
  EXPECT_EQ(r["result"]["note"], "the terminal closed before the command finished");
  EXPECT_EQ(ask(socket, "read_terminal", {{"terminal", id}})["error"], "no such terminal");
  EXPECT_EQ(ask(socket, "send_input", {{"terminal", id}, {"text", "x"}})["error"],
            "no terminal " + std::to_string(id));
}

class StoppedInShells : public Typing, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoppedInShells, CtrlCFromASecondConnectionEndsTheRunWithTheShellsStatus) {
  if (access(GetParam(), X_OK) != 0) GTEST_SKIP() << GetParam() << " is not installed";
  integrate();
  use_shell(GetParam());
  const auto id = spawn("t");
  auto socket = agent("full");
  std::thread stopper([&] {
    auto second = agent("full", "stopper");
    std::this_thread::sleep_for(1500ms);
    ask(second, "send_input", {{"terminal", id}, {"text", "\x03"}});
  });
  auto r = ask(socket, "run_command", {{"terminal", id}, {"command", "echo go; sleep 30"}});
  stopper.join();
  ASSERT_TRUE(r.contains("result")) << r.dump();
  // Any nonzero status passes, unlike the exact 130 asked of bash, so the test does not depend on
  // how zsh and fish number an interrupted line.
  EXPECT_NE(r["result"]["exit_code"], 0) << r.dump();
  EXPECT_EQ(r["result"]["note"],
            "the command line was stopped before it finished (for example with Ctrl-C)");
}

INSTANTIATE_TEST_SUITE_P(Shells, StoppedInShells, ::testing::Values("/bin/zsh", "/usr/bin/fish"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(name.rfind('/') + 1);
                         });

// A shell slow to start gets the line only after its first prompt: typed earlier, it would be
// echoed before the prompt and again after it.
TEST_F(Typing, TheFirstPromptIsAwaited) {
  integrate();
  // Written before spawn, because bash reads the file once, at its start. The sleep there delays
  // the first prompt by 1.5 s.
  ot::test::write_file(home_ / ".bashrc", "sleep 1.5\n");
  use_shell("/bin/bash");
  const auto id = spawn("t");
  auto socket = agent("full");
  auto r = ask(socket, "run_command", {{"terminal", id}, {"command", "echo out-$((6*7))"}});
  EXPECT_EQ(r["result"]["output"], "out-42") << r.dump();
}

TEST_F(Typing, OutputBeyondTheTailStartsAtTheOldestByteHeld) {
  use_shell("/bin/bash");
  const auto id = spawn("t");
  auto socket = agent("full");
  // seq alone prints 938,895 bytes here, line feeds included, so the start of the output is long
  // gone when the command ends.
  auto r = ask(socket, "run_command",
               {{"terminal", id}, {"command", "seq 1 150000; echo done-$((1+1))"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["exit_code"], 0);
  const std::string output = r["result"]["output"];
  EXPECT_TRUE(output.ends_with("149999\n150000\ndone-2")) << output.substr(0, 100);
  // The text has no final line break, so 3999 of them separate 4000 lines: the numbers 146002 to
  // 150000, which are 3999, and "done-2".
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 3999);
}

TEST_F(Typing, ChecksBeforeTypingAndTheirTexts) {
  use_shell("/bin/bash");
  const auto id = spawn("t");
  auto socket = agent("full");
  // Every row goes through the same full-mode connection, so the mode is not what refuses it. A
  // terminal of -1 is a number out of range and gets its own text, while the string "1" counts as
  // missing.
  struct Case {
    std::string method;
    json params;
    std::string error;
  } cases[] = {
      {"run_command",
       {{"command", "ls"}},
       "missing \"terminal\" (a terminal id from list_sessions)"},
      {"run_command", {{"terminal", -1}, {"command", "ls"}}, "\"terminal\" must be a terminal id"},
      {"run_command", {{"terminal", id}}, "missing \"command\""},
      {"run_command",
       {{"terminal", id}, {"command", "a\nb"}},
       "one line per command (join with ; or &&)"},
      {"send_input", {{"terminal", id}, {"text", 5}}, "missing \"text\""},
      {"read_terminal",
       {{"terminal", "1"}},
       "missing \"terminal\" (a terminal id from list_sessions)"},
      {"read_terminal", {{"terminal", 999}}, "no such terminal"},
      {"send_input", {{"terminal", 999}, {"text", "x"}}, "no terminal 999"},
      {"Status", json::object(), "unknown method: Status"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask(socket, c.method, c.params)["error"], c.error) << c.method;
  // A refused request must not be announced to the pages as activity.
  EXPECT_TRUE(sent("agent-activity").empty());

  // Sandbox mode types only into sandbox terminals; ask mode refuses what can't be shown.
  auto sandboxed = agent("sandbox", "walled");
  EXPECT_EQ(ask(sandboxed, "send_input", {{"terminal", id}, {"text", "x"}})["error"],
            "walled may only type in sandbox sessions (Ombrel Terminal \u203a Agent Access, "
            "Ctrl+Shift+G).");
  // The limit is on typing only: the same client may still read a terminal outside the sandbox.
  EXPECT_TRUE(ask(sandboxed, "read_terminal", {{"terminal", id}}).contains("result"));
  auto asking = agent("ask", "asker");
  EXPECT_TRUE(ask(asking, "send_input", {{"terminal", id}, {"text", "a\tb\n"}})["error"]
                  .get<std::string>()
                  .starts_with("ask mode: send one line at a time"));
  // The page's answer must be in place before the request, because run_command in ask mode waits
  // for it.
  on_page("approve-action", [](const json&, const std::string&) {
    return json{{"result", {{"allow", false}}}};
  });
  EXPECT_EQ(ask(asking, "run_command", {{"terminal", id}, {"command", "ls"}})["error"],
            "The person denied this action in Ombrel Terminal.");
  const auto asked = sent(ot::api::kApproveEvent).back();
  EXPECT_EQ(asked["action"], "run: ls");
  EXPECT_EQ(asked["terminal"], id);
  EXPECT_EQ(asked["client"], "asker");
  on_page("approve-action", [](const json&, const std::string&) {
    return json{{"result", {{"allow", true}}}};
  });
  EXPECT_EQ(
      ask(asking, "run_command", {{"terminal", id}, {"command", "true"}})["result"]["exit_code"],
      0);
  const auto activity = sent("agent-activity");
  // One entry for the whole test: the denied "ls" and the refused requests left none, only the
  // approved "true" did.
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0], (json{{"terminal", id}, {"client", "asker"}, {"action", "run: true"}}));
}

// integrate() is left out on purpose. send_input still works in this terminal because it does not
// have to know when a command ends.
TEST_F(Typing, RunCommandRefusesAShellItCannotWatch) {
  if (access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "fish is not installed";
  use_shell("/usr/bin/fish");
  const auto id = spawn("t");
  auto socket = agent("full");
  EXPECT_EQ(ask(socket, "run_command", {{"terminal", id}, {"command", "true"}})["error"],
            "run_command can't tell when a command finishes in fish (no Ombrel shell integration); "
            "use send_input and read_terminal");
  EXPECT_EQ(ask(socket, "send_input", {{"terminal", id}, {"text", "echo ok"}})["result"]["ok"],
            true);
}

}  // namespace
