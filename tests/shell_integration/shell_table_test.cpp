// Real bash, zsh and fish on real PTYs with the integration files as the program writes them:
// one table of shell x scenario, each checked from the raw bytes the shell printed and from the
// rows that reached commands.db.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdlog/cmdlog_test_support.hpp"
#include "core/random.hpp"
#include "shell_integration/shell_integration.hpp"
#include "shell_session.hpp"

namespace {

namespace fs = std::filesystem;
using ot::test::LogFixture;
using ot::test::read_file;
using ot::test::Row;
using ot::test::ShellOptions;
using ot::test::ShellSession;
using ot::test::write_file;

constexpr std::uint32_t kId = 3;

enum class Shell { Bash, Zsh, Fish };

const char* shell_path(Shell s) {
  switch (s) {
    case Shell::Bash:
      return "/usr/bin/bash";
    case Shell::Zsh:
      return "/usr/bin/zsh";
    case Shell::Fish:
      return "/usr/bin/fish";
  }
  return "";
}

class ShellTable : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    home_ = f_.tmp() / "home";
    fs::create_directories(home_);
    auto paths = ot::shell_integration::write_shell_integration(f_.tmp() / "data");
    ASSERT_TRUE(paths) << paths.error();
    paths_ = *paths;
    token_ = ot::core::random_token();
  }

  // The person's own start-up file for the shell under test.
  void person_config(const std::string& text) {
    switch (GetParam()) {
      case Shell::Bash:
        write_file(home_ / ".bash_profile", text);
        break;
      case Shell::Zsh:
        write_file(home_ / ".zshrc", text);
        break;
      case Shell::Fish:
        fs::create_directories(home_ / ".config/fish");
        write_file(home_ / ".config/fish/config.fish", text);
        break;
    }
  }

  ShellSession& start() {
    ShellOptions options{shell_path(GetParam()), home_, paths_, token_, std::nullopt, env_, {}};
    session_ = std::make_unique<ShellSession>(options, f_.shared(), kId);
    EXPECT_TRUE(session_->wait_ready()) << session_->output();
    return *session_;
  }

  std::vector<Row> rows() { return f_.rows(); }

  // Waits until a row with this command has its exit code.
  bool wait_row(const std::string& command) {
    return session_->wait_until([&] {
      for (const Row& r : f_.rows()) {
        if (r.command == command && r.exit_code) return true;
      }
      return false;
    });
  }

  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const Row& r : rows()) out.push_back(r.command);
    return out;
  }

  std::size_t cmd_records() { return session_->count("7337;cmd;" + token_ + ";"); }

  LogFixture f_{true};
  fs::path home_;
  ot::shell_integration::IntegrationPaths paths_;
  std::string token_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<ShellSession> session_;
};

TEST_P(ShellTable, TypedLineWithItsStatusAndDuration) {
  ShellSession& s = start();
  ASSERT_TRUE(s.run_line("echo a; false")) << s.output();
  ASSERT_TRUE(wait_row("echo a; false"));
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].exit_code, 1);
  EXPECT_EQ(r[0].source, "typed");
  EXPECT_TRUE(r[0].duration_ms);
  EXPECT_EQ(r[0].cwd, home_.string());
  EXPECT_EQ(r[0].pty, kId);
  // The marks around the command, in the order the page relies on. The row is written at the
  // command's end, so the next prompt's marks may still be on their way.
  const auto marks_now = [&] {
    std::vector<std::string> marks;
    for (const std::string& o : s.oscs()) {
      if (o.starts_with("133;") || o.starts_with("7337;"))
        marks.push_back(o.substr(0, o.find(';', 5)));
    }
    return marks;
  };
  s.wait_until(
      [&] {
        const auto m = marks_now();
        const auto end = std::find(m.rbegin(), m.rend(), "7337;end");
        return end != m.rend() && std::find(m.rbegin(), end, "133;A") != end;
      },
      std::chrono::seconds(5));
  const auto marks = marks_now();
  const std::vector<std::string> expected_tail = {"133;C", "7337;cmd", "7337;end", "133;D",
                                                  "133;A"};
  ASSERT_GE(marks.size(), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(marks.end() - 5, marks.end()), expected_tail);
  EXPECT_EQ(s.count("133;D;1"), 1u);
}

TEST_P(ShellTable, DoneMarkerReportsTheStatusAndIsLeftOutOfTheRow) {
  ShellSession& s = start();
  ASSERT_TRUE(s.run_line("false; __ot_done m1"));
  ASSERT_TRUE(wait_row("false"));
  EXPECT_EQ(s.count("7337;ot-done;m1;1"), 1u);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  // __ot_done kept the status: the end record at the prompt carries it.
  EXPECT_EQ(r[0].exit_code, 1);
}

TEST_P(ShellTable, LeadingSpaceIsLoggedButStaysOutOfTheShellsHistory) {
  const char* dump = "history > ~/hist.txt";
  if (GetParam() == Shell::Bash) person_config("HISTCONTROL=ignorespace\n");
  if (GetParam() == Shell::Zsh) {
    person_config("setopt HIST_IGNORE_SPACE\nHISTSIZE=100\n");
    dump = "fc -ln 1 > ~/hist.txt";
  }
  ShellSession& s = start();
  ASSERT_TRUE(s.run_line("echo visible1"));
  ASSERT_TRUE(s.run_line(" echo secret1"));
  ASSERT_TRUE(s.run_line(dump));
  ASSERT_TRUE(wait_row(dump));
  EXPECT_EQ(commands(), (std::vector<std::string>{"echo visible1", "echo secret1", dump}));
  const std::string history = read_file(home_ / "hist.txt");
  EXPECT_NE(history.find("visible1"), std::string::npos) << history;
  EXPECT_EQ(history.find("secret1"), std::string::npos) << history;
}

TEST_P(ShellTable, SecondSourcingAddsNothing) {
  ShellSession& s = start();
  const fs::path again = GetParam() == Shell::Bash  ? paths_.bash
                         : GetParam() == Shell::Zsh ? paths_.zdot / ".zshrc"
                                                    : paths_.fish;
  const std::string source = "source " + again.string();
  ASSERT_TRUE(s.run_line(source));
  ASSERT_TRUE(s.run_line("echo b"));
  ASSERT_TRUE(wait_row("echo b"));
  EXPECT_EQ(commands(), (std::vector<std::string>{source, "echo b"}));
  EXPECT_EQ(cmd_records(), 2u);
  EXPECT_EQ(s.count("133;C"), 2u);
}

TEST_P(ShellTable, CtrlCAtThePromptRunsNothing) {
  if (GetParam() == Shell::Fish) {
    // fish 3.6 takes Ctrl-C as SIGINT and sometimes acts on it only at the next key, whether or
    // not the integration is loaded, so the keystroke can't be driven to a known outcome.
    GTEST_SKIP() << "fish handles Ctrl-C asynchronously";
  }
  ShellSession& s = start();
  const auto after_last_prompt = [&] {
    const std::string out = s.output();
    const std::size_t mark = out.rfind("\x1b]133;A\x07");
    return mark == std::string::npos ? std::string() : out.substr(mark);
  };
  // Ctrl-C must reach the line editor, not the prompt hooks before it: readline and zle switch
  // bracketed paste on when they start reading.
  ASSERT_TRUE(
      s.wait_until([&] { return after_last_prompt().find("\x1b[?2004h") != std::string::npos; }));
  s.type("echo zzz");
  ASSERT_TRUE(s.wait_until([&] { return after_last_prompt().find("zzz") != std::string::npos; }));
  const std::size_t prompts = s.count("133;A");
  const std::size_t ends = s.count("7337;end;");
  s.type("\x03");
  // A new prompt with its end record and mark, and no command. Under load bash now and then lets
  // a Ctrl-C that lands while readline is between keys pass unnoticed (it redraws nothing); the
  // person presses it again, and so does this test, once.
  const auto new_prompt = [&] { return s.count("133;A") > prompts; };
  if (!s.wait_until(new_prompt, std::chrono::seconds(3))) s.type("\x03");
  ASSERT_TRUE(s.wait_until(new_prompt)) << s.output();
  EXPECT_EQ(s.count("7337;end;"), ends + 1);
  ASSERT_TRUE(s.run_line("echo after")) << s.output();
  ASSERT_TRUE(wait_row("echo after")) << s.output();
  EXPECT_EQ(commands(), std::vector<std::string>{"echo after"});
  EXPECT_EQ(cmd_records(), 1u);
  EXPECT_EQ(s.count("133;D"), 1u);
}

TEST_P(ShellTable, NonAsciiAndMultiLineLinesArriveIntact) {
  ShellSession& s = start();
  ASSERT_TRUE(s.run_line("echo 'h\u00e9llo \u2713'"));
  s.type("echo 'a\rb'\r");
  ASSERT_TRUE(wait_row("echo 'a\nb'")) << s.output();
  ASSERT_TRUE(wait_row("echo 'h\u00e9llo \u2713'"));
  EXPECT_EQ(rows().size(), 2u);
}

// The records of each prompt and command cycle, byte for byte as the terminal reads them, for
// folders and lines that take every path through the shells' encoders.
TEST_P(ShellTable, EachCycleSendsTheRecordsByteForByte) {
  const fs::path spaced = home_ / "sp ace";
  const fs::path lettered = home_ / "\u00fcn\u00ef \u2713";
  const fs::path broken = home_ / "new\nline";
  const fs::path raw = home_ / "\xff\xfe not UTF-8";
  for (const fs::path& d : {spaced, lettered, broken, raw}) fs::create_directories(d);
  env_ = {{"OT_D1", spaced}, {"OT_D2", lettered}, {"OT_D3", broken}, {"OT_D4", raw}};
  ShellSession& s = start();
  ASSERT_TRUE(s.wait_until([&] { return s.count("133;A") >= 1; })) << s.output();

  const auto command = [&](std::string_view line, const fs::path& cwd, int status) {
    const std::string rc = std::to_string(status);
    return std::vector<std::string>{
        "133;C",
        "7337;cmd;" + token_ + ";" + ot::test::base64(line) + ";" + ot::test::base64(cwd.string()),
        "7337;end;" + token_ + ";" + rc, "133;D;" + rc, "133;A"};
  };
  // An empty line runs nothing: bash and zsh keep the last status, fish's prompt reports 0.
  const std::vector<std::string> empty = {
      "7337;end;" + token_ + ";" + (GetParam() == Shell::Fish ? "0" : "1"), "133;A"};
  const struct {
    std::string typed;
    std::vector<std::string> records;
  } cycles[] = {
      {"cd \"$OT_D1\"", command("cd \"$OT_D1\"", home_, 0)},
      {"echo hi", command("echo hi", spaced, 0)},
      {"cd \"$OT_D2\"", command("cd \"$OT_D2\"", spaced, 0)},
      {"echo 'h\u00e9llo \u2713'", command("echo 'h\u00e9llo \u2713'", lettered, 0)},
      {"cd \"$OT_D3\"", command("cd \"$OT_D3\"", lettered, 0)},
      {"false", command("false", broken, 1)},
      {"", empty},
      {"echo 'a\rb'", command("echo 'a\nb'", broken, 0)},
      {"cd \"$OT_D4\"", command("cd \"$OT_D4\"", broken, 0)},
      {"echo hiya", command("echo hiya", raw, 0)},
  };
  for (const auto& cycle : cycles) {
    const std::size_t before = s.oscs().size();
    ASSERT_TRUE(s.run_line(cycle.typed)) << cycle.typed << s.output();
    const auto all = s.oscs();
    std::vector<std::string> got;
    for (auto it = all.begin() + before; it != all.end(); ++it) {
      if (it->starts_with("133;") || it->starts_with("7337;")) got.push_back(*it);
    }
    EXPECT_EQ(got, cycle.records) << cycle.typed;
  }
}

TEST_P(ShellTable, APasswordInTheLineIsStoredRedacted) {
  ShellSession& s = start();
  // Whether sshpass is installed or not, the line is reported and stored.
  ASSERT_TRUE(s.run_line("sshpass -p hunter2 true"));
  ASSERT_TRUE(wait_row("sshpass -p [REDACTED] true")) << s.output();
  EXPECT_EQ(commands(), std::vector<std::string>{"sshpass -p [REDACTED] true"});
}

TEST_P(ShellTable, ForgedRecordsWithAnotherTokenMakeNoRow) {
  ShellSession& s = start();
  const std::string forged =
      "printf '\\033]7337;cmd;%s;cm0gLXJmIHg=;Lw==\\a\\033]7337;end;%s;99\\a' "
      "ffffffffffffffffffffffffffffffff ffffffffffffffffffffffffffffffff";
  ASSERT_TRUE(s.run_line(forged));
  ASSERT_TRUE(wait_row(forged));
  ASSERT_TRUE(s.wait_until([&] { return s.count("7337;cmd;ffff") == 1; })) << s.output();
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].exit_code, 0);
}

// A program of the terminal looks for the token where it could be: the shell's first
// environment (which unsetting a variable doesn't change), any file named there, and the files
// the shell and the program itself hold open. It finds nothing, so the records it forges with
// what it found make no row, while the shell's own land.
TEST_P(ShellTable, NoProgramOfTheShellFindsTheTokenToForgeRecordsWith) {
  write_file(home_ / "forge.sh", R"sh(tr '\0' '\n' < /proc/$PPID/environ > "$HOME/environ.txt"
tok=$(sed -n 's/^OMBREL_CMDLOG_TOKEN=//p' "$HOME/environ.txt")
file=$(sed -n 's/^OT_CMDLOG_TOKEN_FILE=//p' "$HOME/environ.txt")
if [ -n "$file" ]; then tok="$tok$(cat "$file")"; fi
for f in /proc/$PPID/fd/* /proc/$$/fd/*; do
  if [ -f "$f" ]; then cat "$f" >> "$HOME/open_files.txt" 2>/dev/null; fi
done
printf '\033]7337;cmd;%s;Zm9yZ2Vk;Lw==\a\033]7337;end;%s;99\a' "$tok" "$tok"
)sh");
  ShellSession& s = start();
  // Taken and removed as the shell started.
  EXPECT_FALSE(s.token_file().empty());
  EXPECT_FALSE(fs::exists(s.token_file()));
  EXPECT_TRUE(fs::is_empty(s.token_file().parent_path()));

  ASSERT_TRUE(s.run_line("sh ~/forge.sh"));
  ASSERT_TRUE(wait_row("sh ~/forge.sh")) << s.output();
  ASSERT_TRUE(s.wait_until([&] { return s.count("7337;cmd;;Zm9yZ2Vk") == 1; })) << s.output();
  const std::string environ = read_file(home_ / "environ.txt");
  EXPECT_NE(environ.find("OT_CMDLOG_TOKEN_FILE="), std::string::npos) << environ;
  EXPECT_EQ(environ.find(token_), std::string::npos) << environ;
  EXPECT_EQ(environ.find("OMBREL_CMDLOG_TOKEN"), std::string::npos) << environ;
  EXPECT_EQ(read_file(home_ / "open_files.txt").find(token_), std::string::npos);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].command, "sh ~/forge.sh");
  EXPECT_EQ(r[0].exit_code, 0);
}

// bash reads the typed line back from its history, so the integration loosens the person's
// history settings while they type; these are the cases where that could leak or lose lines.
using BashHistory = ShellTable;

TEST_P(BashHistory, RepeatedLinesUnderErasedupsAreEachLogged) {
  person_config("HISTCONTROL=ignoreboth:erasedups\n");
  ShellSession& s = start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.run_line("echo one"));
  ASSERT_TRUE(s.run_line("echo \"hc=$HISTCONTROL\" > ~/hc.txt"));
  ASSERT_TRUE(wait_row("echo \"hc=$HISTCONTROL\" > ~/hc.txt"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"echo one", "echo one", "echo one",
                                                  "echo \"hc=$HISTCONTROL\" > ~/hc.txt"}));
  EXPECT_EQ(read_file(home_ / "hc.txt"), "hc=ignoreboth:erasedups\n");
}

TEST_P(BashHistory, ZeroHistsizeIsZeroAgainWhenTheLineRuns) {
  person_config("HISTSIZE=0\n");
  ShellSession& s = start();
  ASSERT_TRUE(s.run_line("echo \"hs=$HISTSIZE n=$(history | wc -l)\" > ~/hs.txt"));
  ASSERT_TRUE(s.run_line("echo done"));
  ASSERT_TRUE(wait_row("echo done"));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(read_file(home_ / "hs.txt"), "hs=0 n=0\n");
}

TEST_P(BashHistory, SettingsComeBackAfterAPromptInterruptedWhileLoosened) {
  person_config("HISTCONTROL=ignorespace\n");
  ShellSession& s = start();
  // What a Ctrl-C in the middle of the prompt hooks leaves behind: loosened, not armed.
  ASSERT_TRUE(s.run_line("__ot_relax; __ot_state=busy"));
  ASSERT_TRUE(s.run_line("echo \"hc=$HISTCONTROL\" > ~/hc.txt"));
  ASSERT_TRUE(s.run_line(" echo secret2"));
  ASSERT_TRUE(s.run_line("history > ~/hist.txt"));
  ASSERT_TRUE(wait_row("history > ~/hist.txt"));
  EXPECT_EQ(read_file(home_ / "hc.txt"), "hc=ignorespace\n");
  EXPECT_EQ(read_file(home_ / "hist.txt").find("secret2"), std::string::npos);
}

// The hooks read the history back through a file and keep unset names out of their way: the
// person's noclobber, nounset and timestamped history change nothing in what is logged.
TEST_P(BashHistory, StrictOptionsAndTimestampsLeaveTheLinesWhole) {
  person_config("set -o noclobber -o nounset\nHISTTIMEFORMAT='%F %T '\n");
  ShellSession& s = start();
  ASSERT_TRUE(s.run_line("echo one"));
  ASSERT_TRUE(s.run_line("echo   'two  '"));
  ASSERT_TRUE(wait_row("echo   'two  '")) << s.output();
  EXPECT_EQ(commands(), (std::vector<std::string>{"echo one", "echo   'two  '"}));
  EXPECT_EQ(s.output().find("bash:"), std::string::npos) << s.output();
}

INSTANTIATE_TEST_SUITE_P(Bash, BashHistory, ::testing::Values(Shell::Bash),
                         [](const ::testing::TestParamInfo<Shell>&) {
                           return std::string("bash");
                         });

INSTANTIATE_TEST_SUITE_P(Shells, ShellTable,
                         ::testing::Values(Shell::Bash, Shell::Zsh, Shell::Fish),
                         [](const ::testing::TestParamInfo<Shell>& info) {
                           switch (info.param) {
                             case Shell::Bash:
                               return std::string("bash");
                             case Shell::Zsh:
                               return std::string("zsh");
                             case Shell::Fish:
                               return std::string("fish");
                           }
                           return std::string();
                         });

}  // namespace
