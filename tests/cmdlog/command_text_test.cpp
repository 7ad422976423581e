// The text helpers behind the scanner: base64 fields, trimming, redaction in place, and the
// claude command lines.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/redact.hpp"
#include "cmdlog/claude_runs.hpp"
#include "cmdlog/command_text.hpp"

namespace {

using namespace ot::cmdlog;
using ot::audit::redact_command_line;

TEST(CommandText, Base64) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"aGVsbG8=", "hello"},
      {" aGVs\nbG8\t", "hello"},            // blanks skipped, no padding needed
      {"aGVsbG8=trailing junk!", "hello"},  // the first "=" ends the data
      {"aGVsbA", "hell"},                   // leftover bits dropped
      {"", ""},
      {"aGV\vsbG8=", std::nullopt},  // vertical tab is not a blank
      {"aGV-sbG8=", std::nullopt},   // not the standard alphabet
      {std::nullopt, std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    std::optional<std::string_view> view;
    if (in) view = *in;
    EXPECT_EQ(decode_base64(view), out) << in.value_or("<absent>");
  }
}

TEST(CommandText, TrimAndReportedLine) {
  EXPECT_EQ(trim_unicode("\u3000\u00a0 x y\u2029\n"), "x y");
  EXPECT_EQ(trim_unicode(" \u200b "), "\u200b");  // zero-width space is no white space
  EXPECT_EQ(clean_reported_line("  ls; __ot_done abc  "), "ls");
  EXPECT_EQ(clean_reported_line("ls ; __ot_done"), "ls ; __ot_done");  // no marker after it
  std::string long_line(9000, 'x');
  long_line += "\u00e9";
  EXPECT_EQ(clean_reported_line(long_line), std::string(8192, 'x'));
  EXPECT_EQ(cut_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
}

TEST(CommandText, RedactionKeepsEverythingElseAsTyped) {
  const std::pair<const char*, const char*> cases[] = {
      {"ls  -la   'a b'", "ls  -la   'a b'"},
      {"export  API_TOKEN='s e c r e t'  X=1", "export  API_TOKEN=[REDACTED]  X=1"},
      {"tool --password \"it's\";echo ok", "tool --password [REDACTED];echo ok"},
      {"echo a | mysql -pS3cret&&curl -u u:p h",
       "echo a | mysql -p[REDACTED]&&curl -u u:[REDACTED] h"},
      {"echo \u00e9t\u00e9 --token=\u00fc", "echo \u00e9t\u00e9 --token=[REDACTED]"},
      {"unterminated 'quote --token x", "unterminated 'quote --token x"},
      // A redacted word that still needs quotes keeps them, in the quotes it was typed with.
      {"curl -H 'Authorization: Bearer x' h", "curl -H 'Authorization: [REDACTED]' h"},
      {"curl -H \"Cookie: a=b\" h", "curl -H \"Cookie: [REDACTED]\" h"},
      {"curl -H Authorization:\\ Bearer\\ x h", "curl -H 'Authorization: [REDACTED]' h"},
      {"curl -H'Authorization: it'\\''s' h", "curl '-HAuthorization: [REDACTED]' h"},
      {"psql \"postgres://u:pw@db/x?sslkey=k&password=p\"",
       "psql \"postgres://u:[REDACTED]@db/x?sslkey=[REDACTED]&password=[REDACTED]\""},
      {"psql \"postgres://u:pw@db/x?a=\\$b\\\\&password=p\"",
       "psql \"postgres://u:[REDACTED]@db/x?a=\\$b\\\\&password=[REDACTED]\""},
      {"x=1 curl 'https://u:pw@h/a b'", "x=1 curl 'https://u:[REDACTED]@h/a b'"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(cmdlog_clean_command(in), out) << in;
    // The stored line reads back as the typed argument lists with their secrets hidden.
    std::vector<std::vector<std::string>> expected;
    for (const auto& words : shell_commands(in)) expected.push_back(redact_command_line(words));
    EXPECT_EQ(shell_commands(out), expected) << in;
  }
}

TEST(CommandText, ClaudeCommandLines) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(claude_arguments("cd x; claude -r abc"), (Words{"-r", "abc"}));
  EXPECT_EQ(claude_arguments("env A=1 B_2=x exec /usr/local/bin/claude"), Words{});
  EXPECT_EQ(claude_arguments("(time 'claude' \"--resume=u\")"), (Words{"--resume=u"}));
  EXPECT_EQ(claude_arguments("echo claude"), std::nullopt);
  EXPECT_EQ(claude_arguments("claude-code x"), std::nullopt);
  EXPECT_EQ(claude_arguments("-x=1 claude"), std::nullopt);  // -x=1 is the program word

  const std::string upper = "0A1B2C3D-0000-4000-8000-00000000ABCD";
  EXPECT_EQ(claude_args_id({"-r", "nope", "--session-id=" + upper}),
            "0a1b2c3d-0000-4000-8000-00000000abcd");
  EXPECT_EQ(claude_args_id({"--resume", upper}), "0a1b2c3d-0000-4000-8000-00000000abcd");
  EXPECT_EQ(claude_args_id({"--resume"}), std::nullopt);
  EXPECT_EQ(claude_args_id({"-c", upper}), std::nullopt);
  EXPECT_FALSE(is_uuid("0a1b2c3d-0000-4000-8000-00000000abc"));
  EXPECT_FALSE(is_uuid("0a1b2c3d00000-4000-8000-00000000abcd"));
}

}  // namespace
