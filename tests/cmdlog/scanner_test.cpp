// The scanner on a real commands.db: rows from cmd and end records, the token check, the
// cleaning and redaction of the stored line, agents' lines, Claude Code runs, lan marks and the
// end of a terminal.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "cmdlog/scanner.hpp"
#include "cmdlog_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using ot::cmdlog::cmdlog_scan;
using ot::cmdlog::parse_exit_status;
using ot::test::cmd_record;
using ot::test::end_record;
using ot::test::LogFixture;

constexpr std::uint32_t kId = 7;
const std::string kTok = "0123456789abcdef0123456789abcdef";

// Each test starts with the token, spawn labels and names set for one terminal, since bytes from a
// terminal without a token make no rows.
class Scanner : public ::testing::Test {
 protected:
  Scanner() {
    f.log().set_token(kId, kTok);
    f.log().set_spawn_labels(kId, "term-2", true);
    f.log().set_names(kId, "Work", "Terminal 1");
  }
  void scan(const std::string& bytes) { cmdlog_scan(f.log(), kId, bytes); }
  LogFixture f;
};

TEST_F(Scanner, CmdAndEndMakeOneFinishedRowWithLabels) {
  scan("$ " + cmd_record(kTok, "  echo a; false\n", "/tmp/w"));
  // Moves the fixture's clock, not real time, so the duration below can be compared exactly.
  f.advance(1500ms);
  scan("a\r\n" + end_record(kTok, "1") + "$ ");
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].command, "echo a; false");
  EXPECT_EQ(rows[0].cwd, "/tmp/w");
  EXPECT_EQ(rows[0].exit_code, 1);
  EXPECT_EQ(rows[0].duration_ms, 1500);
  EXPECT_EQ(rows[0].source, "typed");
  EXPECT_EQ(rows[0].pty, kId);
  EXPECT_EQ(rows[0].window, "term-2");
  EXPECT_EQ(rows[0].session, "Work");
  EXPECT_EQ(rows[0].terminal, "Terminal 1");
  EXPECT_TRUE(rows[0].sandbox);
  // The row counts once and its end once; the labels set in the constructor don't move the
  // revision.
  EXPECT_EQ(f.log().revision(), 2u);
  // The end printed at the next prompt finds no open command and changes nothing.
  scan(end_record(kTok, "0"));
  EXPECT_EQ(f.log().revision(), 2u);
}

TEST_F(Scanner, RecordsWithoutTheTokenOrOfOtherKindsMakeNoRow) {
  scan(cmd_record("ffffffffffffffffffffffffffffffff", "rm -rf /"));
  // The right token with one character added: a match on its first 32 characters alone must not
  // pass.
  scan(cmd_record(kTok + "0", "rm -rf /"));
  // The kind is compared whole, so "cmdx" is not taken for "cmd" even with the right token.
  scan("\x1b]7337;cmdx;" + kTok + ";cm0=;Lw==\x07");
  scan("\x1b]7337;ot-done;" + kTok + ";0\x07");
  scan(cmd_record(kTok, " \t\n"));                  // nothing left once trimmed
  scan("\x1b]7337;cmd;" + kTok + ";!!!;Lw==\x07");  // undecodable line
  scan(cmd_record(kTok, "; __ot_done m1"));         // only the marker
  EXPECT_TRUE(f.rows().empty());
  EXPECT_EQ(f.log().revision(), 0u);
  // A terminal without a token is not scanned at all.
  cmdlog_scan(f.log(), kId + 1, cmd_record(kTok, "ls"));
  EXPECT_TRUE(f.rows().empty());
}

TEST_F(Scanner, StoredLineIsCutAtTheMarkersRedactedAndFlaggedPartial) {
  scan(cmd_record(kTok, "false; __ot_done m1"));
  // The longer marker starts at "__ot_rc=$?" and is cut with the "; " before it, which leaves
  // "make".
  scan(cmd_record(kTok,
                  "make; __ot_rc=$?; printf '\\033]7337;ot-done;m2;%s\\007' \"$__ot_rc\"; "
                  "(exit $__ot_rc)"));
  // Three forms of password in one line: after the user name in -u, inside a URL and joined to -p.
  // The user names stay, and the quotes around the redacted words go.
  scan(cmd_record(kTok, "cd /x && curl -u 'me:pw' \"https://a:b@h\" ; mysql -psecret"));
  scan(cmd_record(kTok, "git push", "/r", true));
  // The cut at 8192 characters adds no ellipsis; that mark comes from the record's partial flag,
  // as in the row before.
  scan(cmd_record(kTok, std::string(9000, 'x')));
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].command, "false");
  EXPECT_EQ(rows[1].command, "make");
  EXPECT_EQ(rows[2].command,
            "cd /x && curl -u me:[REDACTED] https://a:[REDACTED]@h ; mysql -p[REDACTED]");
  EXPECT_EQ(rows[3].command, "git push \u2026");
  EXPECT_EQ(rows[4].command, std::string(8192, 'x'));
  // Each new cmd replaced the open command: the older rows keep no exit code.
  scan(end_record(kTok, "-1"));
  const auto after = f.rows();
  // Stops before the last row, the one the end record closes. Written as i + 1 < size() it also
  // holds for no rows, where size() - 1 would wrap.
  for (std::size_t i = 0; i + 1 < after.size(); ++i) {
    EXPECT_FALSE(after[i].exit_code) << i;
    EXPECT_FALSE(after[i].duration_ms) << i;
  }
  EXPECT_EQ(after.back().exit_code, -1);
}

TEST_F(Scanner, EndStatusThatIsNoNumberStillClosesTheRow) {
  scan(cmd_record(kTok, "sleep 1"));
  scan(end_record(kTok, "oops"));
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].exit_code);
  // The clock didn't move, so the duration is a real 0 and not none: the row was closed although
  // its status was unusable.
  EXPECT_EQ(rows[0].duration_ms, 0);

  EXPECT_EQ(parse_exit_status(" +42 "), 42);
  // The lowest 64-bit value is read, while one past the highest is refused rather than wrapped or
  // clamped.
  EXPECT_EQ(parse_exit_status("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parse_exit_status("9223372036854775808"));
  EXPECT_FALSE(parse_exit_status("+-1"));
  EXPECT_FALSE(parse_exit_status("1x"));
  EXPECT_FALSE(parse_exit_status(""));
  EXPECT_FALSE(parse_exit_status(std::nullopt));
}

TEST_F(Scanner, AgentLinesGiveTheSourceForThirtySeconds) {
  // Each line becomes its own waiting entry with the spaces around it dropped, so the first
  // command takes one and leaves the other.
  ot::cmdlog::cmdlog_note_typed(f.log(), kId, "claude-code", "  npm test\r\nnpm run lint\n");
  scan(cmd_record(kTok, "npm test"));
  // Taken once: the same line again is the person's.
  scan(cmd_record(kTok, "npm test"));
  f.advance(29s);
  scan(cmd_record(kTok, "npm run lint --fix"));  // the shell shows more than was typed
  ot::cmdlog::cmdlog_note_typed(f.log(), kId, "codex", "git status");
  // Past the thirty seconds, so the same text now counts as typed by the person.
  f.advance(40s);
  scan(cmd_record(kTok, "git status"));
  ot::cmdlog::cmdlog_note_typed(f.log(), kId, "codex", "cargo build --release && ls");
  // Here the record shows less than the agent typed. Being flagged partial, "cargo build" still
  // matches the start of the longer line.
  scan(cmd_record(kTok, "cargo build", "/", true));
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].source, "agent:claude-code");
  EXPECT_EQ(rows[1].source, "typed");
  EXPECT_EQ(rows[2].source, "agent:claude-code");
  EXPECT_EQ(rows[3].source, "typed");
  EXPECT_EQ(rows[4].source, "agent:codex");
}

TEST_F(Scanner, ClaudeRunsAreNotedAndEndedAtThePrompt) {
  // The id is given in mixed case and kept in lower case.
  scan(cmd_record(kTok, "claude --resume 0A1B2C3D-0000-4000-8000-00000000ABCD", "/p"));
  // The program is found behind an assignment, env and a full path; without --resume the run has
  // no id.
  scan(cmd_record(kTok, "FOO=1 env /opt/bin/claude -p hi", "/q"));
  // As a mere argument the word starts no run, and this command doesn't end the open one either.
  scan(cmd_record(kTok, "echo claude"));
  auto runs = f.log().claude_runs_of(kId);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, "0a1b2c3d-0000-4000-8000-00000000abcd");
  EXPECT_EQ(runs[0].cwd, "/p");
  EXPECT_TRUE(runs[0].ended);  // a new claude run ends the one before
  EXPECT_FALSE(runs[1].id);
  EXPECT_FALSE(runs[1].ended);
  scan(end_record(kTok, "0"));
  runs = f.log().claude_runs_of(kId);
  EXPECT_TRUE(runs[1].ended);
}

TEST_F(Scanner, LanMarksOncePerRecordAndTheEndForgetsTheTerminal) {
  scan("\x1b]7337;lan;" + kTok + "\x07\x1b]7337;lan;bad\x07");
  // Taking the mark clears it, so the second call finds none.
  EXPECT_TRUE(f.log().take_unreachable(kId));
  EXPECT_FALSE(f.log().take_unreachable(kId));

  // The second record has no terminator, so its bytes are still held as pending when the terminal
  // is forgotten.
  scan(cmd_record(kTok, "vim") + "\x1b]7337;cmd;" + kTok + ";dmlt");  // cut mid-record
  f.log().forget_terminal(kId);
  EXPECT_FALSE(ot::cmdlog::cmdlog_token(f.log(), kId));
  EXPECT_TRUE(f.log().pending()->empty());
  EXPECT_TRUE(f.log().open_commands()->empty());
  // With the token gone this end is not scanned, so the row stays in the database without an exit
  // code.
  scan(end_record(kTok, "0"));
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].exit_code);
  // Labels outlive the terminal.
  EXPECT_EQ(f.log().labels(kId).session, "Work");
}

}  // namespace
