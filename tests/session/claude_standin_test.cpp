// Claude Code in real bash and zsh terminals, played by a stand-in `claude` that records its
// arguments, files a conversation for its folder as Claude Code does and stays in the
// foreground: pty_info notes one run, a closed terminal leaves the conversation in Recent, and
// history_resume_in types the resume command once the new terminal's shell has settled.
#include <gtest/gtest.h>

#include "api/api_state.hpp"
#include "cmdlog/cmdlog_db.hpp"
#include "cmdlog/command_log.hpp"
#include "cmdlog/terminal_log_link.hpp"
#include "core/clock.hpp"
#include "session/history.hpp"
#include "shell_integration/integration_files_link.hpp"
#include "shell_integration/shell_integration.hpp"
#include "terminals/terminal_fixture.hpp"

namespace {

using namespace ot::test;
namespace fs = std::filesystem;

// Bash keeps the script's name as the process name, which is what pty_info looks for.
constexpr const char* kStandIn = R"SH(#!/bin/bash
printf '%s\n' "$@" >> "$(dirname "$0")/args.log"
id=$(cat /proc/sys/kernel/random/uuid)
while [ $# -gt 0 ]; do
  if [ "$1" = --resume ]; then id=$2; fi
  shift
done
dir="$HOME/.claude/projects/$(printf '%s' "$PWD" | sed 's/[^A-Za-z0-9]/-/g')"
mkdir -p "$dir"
printf '{"type":"user","sessionId":"%s","cwd":"%s"}\n' "$id" "$PWD" >> "$dir/$id.jsonl"
echo "stand-in ready"
while read -r line; do echo "stand-in got $line"; done
)SH";

class ClaudeStandIn : public TerminalFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // The base comes first: the steps below use its app, its home folder and its choice of shell.
    TerminalFixture::SetUp();
    // The script writes under $HOME/.claude/projects whatever these variables say, so a value
    // inherited from the developer's environment would send the app to another folder.
    put_env("OT_CLAUDE_PROJECTS", std::nullopt);
    put_env("CLAUDE_CONFIG_DIR", std::nullopt);
    put_env("OT_CLAUDE_BIN", std::nullopt);
    use_shell(GetParam());
    // An in-memory SQLite database, which is gone when the test ends.
    auto opened = ot::cmdlog::open_cmdlog_db(":memory:", 0);
    ASSERT_TRUE(opened.has_value());
    // Kept as a member as well as in the app's state, so a test can ask for the noted runs
    // directly.
    log_ = std::make_shared<ot::cmdlog::CommandLog>(":memory:", std::move(opened->db));
    app_.state().manage(log_);
    app_.state().manage(ot::cmdlog::terminal_log_link(log_));
    auto paths = ot::shell_integration::write_shell_integration(home_ / "data");
    ASSERT_TRUE(paths.has_value()) << paths.error();
    auto integration = std::make_shared<ot::shell_integration::ShellIntegration>(*paths);
    app_.state().manage(integration);
    app_.state().manage(ot::shell_integration::integration_files_link(integration));
    app_.state().manage(std::make_shared<ot::api::ApiState>(std::string(64, 'a'),
                                                            ot::api::Settings{}, home_ / "api"));
    history_ = std::make_shared<ot::session::History>(app_, home_ / "history.json", std::nullopt);
    app_.state().manage(history_);
    // The terminals start in this folder, so it has to exist before the first spawn.
    fs::create_directories(work_);
  }

  // The file has to be called claude, both for the lookup through PATH and for the process name.
  // The script writes args.log next to itself, so the folder passed here is also the one to pass
  // to recorded_args and wait_for_args.
  fs::path install_stand_in(const fs::path& folder) {
    fs::create_directories(folder);
    write_file(folder / "claude", kStandIn);
    // The shell can't start the script without the execute permission.
    fs::permissions(folder / "claude", fs::perms::owner_all);
    return folder / "claude";
  }

  // One entry per argument, over all runs, since the script appends. A run without arguments still
  // adds one empty line, because printf prints its format once even then.
  std::vector<std::string> recorded_args(const fs::path& folder) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(folder / "args.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits until the arguments the stand-in recorded last are want.
  bool wait_for_args(const fs::path& folder, const std::vector<std::string>& want) {
    // A steady clock, so that a change of the system time can't shorten or stretch the wait.
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      const auto got =
          fs::exists(folder / "args.log") ? recorded_args(folder) : std::vector<std::string>{};
      // Compares the end of the log, as earlier runs stay in it. After a bare run and a resume it
      // holds "", "--resume" and the id, and the two wanted entries are compared from index 1. The
      // size check comes first so that the start can't lie before the first entry.
      if (got.size() >= want.size() &&
          std::equal(want.begin(), want.end(), got.end() - static_cast<long>(want.size()))) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::shared_ptr<ot::cmdlog::CommandLog> log_;
  std::shared_ptr<ot::session::History> history_;
  fs::path work_ = home_ / "work";
};

TEST_P(ClaudeStandIn, ARunIsNotedKeptAfterCloseAndResumedWhereItRan) {
  const fs::path bin = home_ / "bin";
  install_stand_in(bin);
  const std::uint32_t first = spawn("a", {{"cwd", work_.string()}});
  ASSERT_TRUE(run_and_wait("a", first, "export PATH='" + bin.string() + "':$PATH", "path"));
  // Taken before typing, so that the wait below looks only at output that follows.
  const std::size_t from = out("a").data().size();
  type(first, "claude\r");
  // The script prints this after it has written its conversation file, so from here on there is a
  // file to match.
  ASSERT_TRUE(out("a").wait_for("stand-in ready", kWait, from).has_value());

  // Polled twice on purpose: the second call sees the same process again and must not note a
  // second run.
  for (int poll = 0; poll < 2; ++poll) {
    auto info = call("pty_info", {{"id", first}});
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ((*info)["process"], "claude");
    EXPECT_EQ((*info)["cwd"], work_.string());
  }
  // The command record of the integrated shell and pty_info may both have seen the start; one
  // open run stays either way.
  const auto runs = log_->claude_runs_of(first);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].cwd, work_.string());
  EXPECT_FALSE(runs[0].ended.has_value());

  ASSERT_EQ(call("history_terminal_closed",
                 {{"session", "Work"}, {"pane", {{"pty", first}, {"cwd", work_.string()}}}}),
            json(nullptr));
  auto listing = call("history_list", json::object());
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ((*listing)["claude"].size(), 1u);
  const json conv = (*listing)["claude"][0];
  EXPECT_EQ(conv["cwd"], work_.string());
  EXPECT_EQ(conv["from"], "terminal");
  EXPECT_EQ(conv["session"], "Work");
  EXPECT_EQ(conv["confidence"], "high");
  EXPECT_EQ(conv["running_at_close"], true);
  const std::string id = conv["id"];
  ASSERT_EQ(call("pty_kill", {{"id", first}}), json(nullptr));

  const std::uint32_t second = spawn("b", {{"cwd", work_.string()}});
  // A new shell doesn't inherit the PATH exported in the first terminal, and the resume command
  // names a bare claude.
  ASSERT_TRUE(run_and_wait("b", second, "export PATH='" + bin.string() + "':$PATH", "path"));
  // Both refusals come before the accepted call. A command typed by either of them would also land
  // in this terminal.
  EXPECT_EQ(call("history_resume_in", {{"id", second}, {"conversation", id.substr(1)}}).error(),
            "not a Claude conversation id");
  // Asked from another window's label: a terminal can't be typed into from a window it doesn't
  // belong to.
  EXPECT_EQ(call("history_resume_in", {{"id", second}, {"conversation", id}}, "term-2").error(),
            "no such terminal in this window");
  EXPECT_EQ(call("history_resume_in", {{"id", second}, {"conversation", id}}), json(nullptr));
  // The id read from the history has to arrive as an argument of its own; a failure prints the
  // terminal's output.
  EXPECT_TRUE(wait_for_args(bin, {"--resume", id})) << out("b").data();
}

TEST_P(ClaudeStandIn, TheResumeTypesAQuotedProgramOnceTheFirstPromptIsOut) {
  // A space and an apostrophe in the path: typed without quotes, the shell would split it or wait
  // for a closing quote.
  const fs::path bin = home_ / "it's here";
  const fs::path program = install_stand_in(bin);
  put_env("OT_CLAUDE_BIN", program.string());
  // No conversation is filed under this id beforehand; the command is typed all the same.
  const std::string id = "0f0e0d0c-1111-4222-8333-444455556666";
  const std::uint32_t terminal = spawn("c", {{"cwd", work_.string()}});
  // Asked at once: the typing waits for the shell's first prompt by itself.
  EXPECT_EQ(call("history_resume_in", {{"id", terminal}, {"conversation", id}}), json(nullptr));
  EXPECT_TRUE(wait_for_args(bin, {"--resume", id})) << out("c").data();
  EXPECT_TRUE(out("c").wait_for("stand-in ready", kWait, 0).has_value());
}

INSTANTIATE_TEST_SUITE_P(Shells, ClaudeStandIn, ::testing::Values("/bin/bash", "/bin/zsh"),
                         [](const auto& info) {
                           // The part after the slash in the test name may hold only letters,
                           // digits and underscores, so "/bin/zsh" becomes "zsh".
                           return std::string(fs::path(info.param).filename());
                         });

}  // namespace
