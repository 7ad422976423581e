// The pure rules of the typing methods: output shaping, the records they watch for, the clamps,
// the ask-mode text rule and the lines they type.
#include <gtest/gtest.h>

#include "api/terminal_text.hpp"
#include "api/typing_rules.hpp"
#include "terminals/output_tail.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ot::api::command_output;
using ot::api::find_done_status;
using ot::api::find_stopped_status;
using ot::api::plain_text;

// Text before a carriage return gives way to what follows it, but the \r of a \r\n erases nothing.
// Blanks at a line's end go, a no-break space included. A sequence cut off by the end of the text
// is dropped from its escape byte on. A backspace is removed without taking the letter before it,
// and an invalid byte becomes U+FFFD.
TEST(PlainText, DropsSequencesControlsAndOverwrittenText) {
  // Some inputs are split into two literals because a hex escape takes in every hex digit after
  // it: "\x07b" would be the single character 0x7b. The one with a zero byte is given its length,
  // as it would otherwise end at the zero.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ab\rcd  \n\x1b[1mX\x1b[0m", "cd\nX"},
      {"a\x1b]0;title\x07"
       "b",
       "ab"},
      {"a\x1b]7;file://h/x\x1b\\b", "ab"},
      {"a\x1bP1$r\x1b\\b", "ab"},
      {"a\x1b(Bb\x1b(B\x1b[m", "ab"},
      {"a\x1b=b\x1b#8c", "abc"},
      {"keep\x1b]0;cut off", "keep"},
      {"keep\x1b[1;3", "keep"},
      {"keep\x1b", "keep"},
      {std::string("n\0u\al\bl", 7), "null"},
      {"x\xff"
       "y",
       "x\xef\xbf\xbdy"},
      {"one\r\ntwo\xc2\xa0\t\n", "one\ntwo\n"},
      {"progress 10%\rprogress 100%", "progress 100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_text(c.in), c.out) << json(c.in).dump();
}

// The position is the byte offset of the record's escape character. In the third case the broken
// record takes 19 bytes of prefix, one letter and the closing \x07, so the valid one starts at 21.
// A status without its closing byte is not accepted, since more digits may follow, nor is one too
// large for an int.
TEST(Records, DoneStatusSkipsTheEchoAndBrokenRecords) {
  const std::string prefix = "\x1b]7337;ot-done;abc;";
  struct Case {
    std::string text;
    std::optional<std::pair<std::size_t, int>> found;
  } cases[] = {
      // The echo of the typed line holds \033 as four characters.
      {"printf '\\033]7337;ot-done;abc;%s\\007'\r\n", std::nullopt},
      {"out\n\x1b]7337;ot-done;abc;3\x07", std::pair<std::size_t, int>{4, 3}},
      {"\x1b]7337;ot-done;abc;x\x07\x1b]7337;ot-done;abc;-2\x07",
       std::pair<std::size_t, int>{21, -2}},
      {"\x1b]7337;ot-done;abc;+7\x07", std::pair<std::size_t, int>{0, 7}},
      {"\x1b]7337;ot-done;abc;12", std::nullopt},
      {"\x1b]7337;ot-done;abc;99999999999\x07", std::nullopt},
      {"\x1b]7337;ot-done;abd;0\x07", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = find_done_status(c.text, prefix);
    ASSERT_EQ(got.has_value(), c.found.has_value()) << json(c.text).dump();
    if (got) {
      EXPECT_EQ(got->position, c.found->first);
      EXPECT_EQ(got->status, c.found->second);
    }
  }
}

TEST(Records, StoppedStatusIsTheFirstEndAfterTheFirstCommand) {
  const std::optional<std::string> token = "tok";
  const std::string cmd = "\x1b]7337;cmd;tok;c2xlZXA=\x07";
  // Without a token no record can be matched to this shell, so nothing is found even in a complete
  // text.
  EXPECT_FALSE(find_stopped_status(std::nullopt, cmd + "\x1b]7337;end;tok;130\x07"));
  // An end record before the command's own (the previous prompt's) does not count.
  const std::string text = "\x1b]7337;end;tok;0\x07" + cmd + "^C\x1b]7337;end;tok;130\x07";
  auto got = find_stopped_status(token, text);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 130);
  // The search must land on the second end record: 17 bytes of earlier end record, 24 of command
  // record and 2 for ^C put it at offset 43.
  EXPECT_EQ(got->position, text.rfind("\x1b]7337;end;"));
  // Three texts that must not count as stopped: an end without a command before it, an end with
  // another token, and an end whose closing byte hasn't arrived.
  EXPECT_FALSE(find_stopped_status(token, "\x1b]7337;end;tok;0\x07"));
  EXPECT_FALSE(find_stopped_status(token, cmd + "\x1b]7337;end;other;1\x07"));
  EXPECT_FALSE(find_stopped_status(token, cmd + "\x1b]7337;end;tok;1"));
}

TEST(Records, CommandOutputDropsTheEchoedLineAndKeepsTheLast4000Lines) {
  EXPECT_EQ(command_output("echo hi; __ot_done m\r\nhi\r\n"), "hi");
  // Until the first line feed the text may still be the echo of the typed line, so none of it is
  // reported as output.
  EXPECT_EQ(command_output("no line feed yet"), "");
  // A line sent while the shell still drew its prompt after a Ctrl-C: the prompt's line comes
  // first, or the terminal's own echo and then the shell's redraw of the line.
  const struct {
    const char* text;
    const char* output;
  } late[] = {
      {"\r\n$ echo go; __ot_done 5bc2\r\ngo\r\n^C", "go\n^C"},
      {"echo go; __ot_done 5bc2\r\n$ echo go; __ot_done 5bc2\r\ngo\r\n", "go"},
      {"echo go; __ot_done 5bc2\r\n\x1b[32m$\x1b[0m echo go; __ot_done 5bc2\r\ngo\r\n", "go"},
      {"$ echo go; __ot_done 5bc2", ""},
      {"a wrapped echo: no whole marker\r\ngo\r\n", "go"},
  };
  // With a marker given, everything up to the last echoed line that holds it is dropped, prompt
  // and redraw included. If no line has the whole marker, just the first line goes, as without
  // one.
  for (const auto& c : late) EXPECT_EQ(command_output(c.text, "5bc2"), c.output) << c.text;
  std::string many = "typed\n";
  // The echo and 4005 numbered lines go in. Dropping the echo and keeping the last 4000 leaves 6
  // to 4005, and the final line feed is trimmed.
  for (int i = 1; i <= 4005; ++i) many += std::to_string(i) + "\n";
  const std::string out = command_output(many);
  EXPECT_TRUE(out.starts_with("6\n7\n"));
  EXPECT_TRUE(out.ends_with("\n4005"));
}

TEST(OutputTail, CopySinceAWrappedRingStartsAtTheOldestByteHeld) {
  ot::terminals::OutputTail tail;
  const std::size_t cap = ot::terminals::OutputTail::kCapacity;
  // Leaves 10 bytes before the capacity is reached. The 33 bytes appended next pass it by 23, so
  // they have to wrap.
  std::string first(cap - 10, 'a');
  tail.append(std::as_bytes(std::span(first.data(), first.size())));
  // Positions count all bytes ever appended and not places in the ring, so this one stays valid
  // after the wrap.
  const std::uint64_t start = tail.total();
  std::string second = std::string(30, 'b') + "END";
  tail.append(std::as_bytes(std::span(second.data(), second.size())));
  auto since = tail.copy_since(start);
  EXPECT_EQ(since.bytes, second);
  // Position 0 has been overwritten by now, so the copy starts at the oldest byte held, which is
  // 23. A position beyond the total gives an empty copy.
  auto all = tail.copy_since(0);
  EXPECT_EQ(all.bytes.size(), cap);
  EXPECT_EQ(all.start, tail.total() - cap);
  EXPECT_TRUE(all.bytes.ends_with("bEND"));
  EXPECT_TRUE(tail.copy_since(tail.total() + 5).bytes.empty());
}

TEST(TypingRules, TerminalIdsAndClamps) {
  EXPECT_EQ(ot::api::terminal_id(json(7)), 7u);
  EXPECT_EQ(ot::api::terminal_id(json(4294967295ull)), 4294967295u);
  // An id must be a JSON integer that fits in 32 unsigned bits. 2.0 is refused although its value
  // is whole, and 4294967296 is one too many.
  for (const json& bad : {json(-1), json(4294967296ull), json(2.0), json("3"), json(nullptr)}) {
    EXPECT_FALSE(ot::api::terminal_id(bad)) << bad.dump();
  }
  // Numbers are seconds, fractions allowed, and are held between 1 and 3600. Anything that isn't a
  // number gives 60 seconds.
  struct Timeout {
    json given;
    std::chrono::milliseconds wait;
  } timeouts[] = {{json(0), 1s},    {json(10000), 3600s}, {json(2.5), 2500ms},
                  {json("5"), 60s}, {json(nullptr), 60s}, {json(-3), 1s}};
  for (const auto& t : timeouts) EXPECT_EQ(ot::api::run_timeout(t.given), t.wait) << t.given;
  // Zero is raised to 1 and 9999 lowered to 5000, but a negative number counts as unusable and
  // gives the default of 80, like a text or 2.0.
  struct Lines {
    json given;
    std::size_t lines;
  } lines[] = {{json(0), 1},    {json(9999), 5000}, {json(-5), 80},
               {json("3"), 80}, {json(12), 12},     {json(2.0), 80}};
  for (const auto& l : lines) EXPECT_EQ(ot::api::read_line_count(l.given), l.lines) << l.given;
}

TEST(TypingRules, AskModeLetsOnlyShowableLinesThrough) {
  // A returned value is the refusal, and an empty optional means the text may be sent.
  const std::string lines_error = *ot::api::ask_mode_text_error("a\nb");
  EXPECT_TRUE(lines_error.starts_with("ask mode: send one line at a time"));
  for (std::string ok :
       {std::string("\x03"), std::string("\x04"), std::string("\x1a"), std::string("\x1b"),
        std::string(""), std::string("ls\t-l"), std::string(1000, 'x')}) {
    EXPECT_FALSE(ot::api::ask_mode_text_error(ok)) << json(ok).dump();
  }
  // A control byte such as \x03 or \x1b passes when it is the whole text, not when it is doubled
  // or starts a sequence. The bytes c2 85 are one control character, U+0085, so they are refused
  // as well.
  for (std::string bad : {std::string("\x03\x03"), std::string("a\rb"), std::string("\x1b[A"),
                          std::string("x\xc2\x85y"), std::string("\x7f")}) {
    EXPECT_EQ(ot::api::ask_mode_text_error(bad), lines_error) << json(bad).dump();
  }
  EXPECT_EQ(ot::api::ask_mode_text_error(std::string(1001, 'x')),
            "ask mode: text longer than 1000 characters can't be shown whole for approval; send "
            "it in parts.");
  // Characters, not bytes: 1000 two-byte letters pass.
  std::string wide;
  // The text is 2000 bytes but 1000 characters, exactly at the limit.
  for (int i = 0; i < 1000; ++i) wide += "\xc3\xa9";
  EXPECT_FALSE(ot::api::ask_mode_text_error(wide));
}

TEST(TypingRules, TypedLinesAndTheBackgroundSeparator) {
  EXPECT_EQ(ot::api::typed_command_line("ls", "0123456789ab", true), "ls; __ot_done 0123456789ab");
  // Without the helper function the line reports the status itself. It saves $? first because
  // printf overwrites it, and the closing (exit ...) gives the shell the command's own status
  // back.
  EXPECT_EQ(ot::api::typed_command_line("false", "m", false),
            "false; __ot_rc=$?; printf '\\033]7337;ot-done;m;%s\\007' \"$__ot_rc\"; (exit "
            "$__ot_rc)");
  // A line ending in a background & gets a space instead of a semicolon, since "&;" is a syntax
  // error in the shell. The last & counts when it is an operator: not in &&, not in >&, and not
  // after a backslash that escapes it. In the fifth case two backslashes escape each other, so the
  // & is free again.
  struct Case {
    std::string command, line;
  } cases[] = {
      {"sleep 5 &", "sleep 5 & __ot_done m"},   {"sleep 5 & ", "sleep 5 &  __ot_done m"},
      {"true &&", "true &&; __ot_done m"},      {"echo \\&", "echo \\&; __ot_done m"},
      {"echo \\\\&", "echo \\\\& __ot_done m"}, {"ls >&", "ls >&; __ot_done m"},
  };
  for (const auto& c : cases) EXPECT_EQ(ot::api::typed_command_line(c.command, "m", true), c.line);
  EXPECT_TRUE(
      ot::api::typed_command_line("sleep 1 &", "m", false).starts_with("sleep 1 & __ot_rc"));
  EXPECT_TRUE(ot::api::posix_shell_name("dash"));
  EXPECT_FALSE(ot::api::posix_shell_name("fish"));
  EXPECT_FALSE(ot::api::posix_shell_name("tcsh"));
}

}  // namespace
