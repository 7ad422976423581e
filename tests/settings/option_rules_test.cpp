/*
 * Feeds key and value pairs to the option rules and compares each verdict with the expected one.
 * Most pairs sit in one table as JSON text and are parsed inside the test, so that a number gets
 * the type its spelling gives it. A second test goes through the list of option keys to see that
 * each has a rule, and a third covers values that only code can build. The tests share no state
 * and can run in any order.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/option_rules.hpp"

namespace {

using nlohmann::json;
using ot::settings::option_rule_check;
using ot::settings::option_rule_ok;

// One row of the table; ok tells whether the check must accept the value. The value is kept as
// text because spelling decides the type of a number: 700 parses as an integer, but 700.0 and 7e2
// parse as floats, which font_bold_weight refuses although they are equal to 700.
struct RuleCase {
  std::string key;
  std::string value;  // JSON text, parsed as the file reader and the page's arguments are
  bool ok;
};

// Quotes and escapes a string whose length is computed and so can't be written as a raw literal.
// The text must be valid UTF-8, since dump() throws on anything else; broken strings therefore
// belong in ValuesBuiltInCode.
std::string as_json_text(const std::string& text) {
  return json(text).dump();
}

// Rows mostly come in pairs on either side of a limit, such as 999 and 1000 for scrollback. When a
// limit changes, both of its rows have to move, or one side is no longer tested.
std::vector<RuleCase> rule_table() {
  // One character in two bytes, so a limit in bytes and a limit in characters give different
  // answers for the same string.
  const std::string e_acute = "\xC3\xA9";
  std::string e_acutes_64, e_acutes_511, e_acutes_512;
  // Exactly at font_family's limit of 64 characters. Counted in bytes it would be 128 and refused;
  // one more "a" makes 65 characters, which must be refused.
  for (int i = 0; i < 64; ++i) e_acutes_64 += e_acute;
  // 511 times 2 is 1022 bytes, and the leading slash brings the path to 1023, just inside shell's
  // limit. With two-byte characters and one slash the total is always odd, so the row of 1023
  // plain letters is the one that hits 1024 exactly.
  for (int i = 0; i < 511; ++i) e_acutes_511 += e_acute;
  // One more character passes the limit in bytes while staying far below 1024 characters, so a
  // rule that counted characters would wrongly accept it.
  e_acutes_512 = e_acutes_511 + e_acute;
  // Some number rows are close calls. For font_size, 12.5 doubled is the whole number 25, while
  // 12.25 doubled is 24.5. For line_height, 1.18 has no exact binary form and must still pass, yet
  // 1.1000001 must not, so any allowance for rounding has to be smaller than 0.0000001. For
  // update_last_check, 18446744073709551615 is the largest unsigned 64-bit integer.
  return {
      // shell: empty or absolute, at most 1024 bytes (not characters), no C0/DEL/C1 controls
      {"shell", R"("")", true},
      {"shell", R"("/bin/zsh")", true},
      {"shell", R"("/opt/my shell/fish")", true},
      {"shell", as_json_text("/" + std::string(1023, 'a')), true},
      {"shell", as_json_text("/" + std::string(1024, 'a')), false},
      {"shell", as_json_text("/" + e_acutes_511), true},   // 1023 bytes
      {"shell", as_json_text("/" + e_acutes_512), false},  // 1025 bytes in 513 characters
      {"shell", R"("/bin/\u00a0zsh")", true},              // U+00A0 is past the C1 block
      {"shell", R"("bin/zsh")", false},
      {"shell", R"(" /bin/zsh")", false},
      {"shell", R"("/bin/z\tsh")", false},
      {"shell", R"("/bin/zsh\n")", false},
      {"shell", R"("/bin/\u001fzsh")", false},
      {"shell", R"("/bin/\u007fzsh")", false},
      {"shell", R"("/bin/\u0085zsh")", false},
      {"shell", R"("/bin/\u009fzsh")", false},
      {"shell", "null", false},
      {"shell", "5", false},
      {"shell", R"(["/bin/zsh"])", false},
      // font_family: 1-64 characters, letters/digits of any script, space and - _ . & + ( )
      {"font_family", R"("JetBrains Mono")", true},
      {"font_family", R"("Source Code Pro (Nerd) & Co_1+.-")", true},
      {"font_family", "\"\xE3\x83\x92\xE3\x83\xA9\xE3\x82\xAE\xE3\x83\x8E\"", true},  // ヒラギノ
      {"font_family", "\"Noto \xE0\xA4\xA6\xE0\xA5\x87\xE0\xA4\xB5\"", true},  // देव: a vowel sign
      {"font_family", "\"Font \xD9\xA1\xD9\xA2\"", true},  // Arabic-Indic digits
      {"font_family", "\"\xE2\x85\xAB Mono\"", true},      // Roman numeral twelve, a letter number
      {"font_family", as_json_text(std::string(64, 'a')), true},
      {"font_family", as_json_text(std::string(65, 'a')), false},
      {"font_family", as_json_text(e_acutes_64), true},  // 64 characters in 128 bytes
      {"font_family", as_json_text(e_acutes_64 + "a"), false},
      {"font_family", R"("")", false},
      {"font_family", R"(" Mono")", false},
      {"font_family", R"("Mono ")", false},
      {"font_family", R"(".SF Mono")", false},
      {"font_family", R"("SF.Mono")", true},
      {"font_family", R"("Jet  Brains")", false},
      {"font_family", R"("Jet Brains Mono")", true},
      {"font_family", R"("Mono\u00a0X")", false},
      {"font_family", R"("Mono\tX")", false},
      {"font_family", R"("Mono!")", false},
      {"font_family", R"("Mono/X")", false},
      {"font_family", R"("Mono, serif")", false},
      {"font_family", "\"Mono\xF0\x9F\x98\x80\"", false},  // an emoji
      {"font_family", "\"Mono\xC2\xBD\"", false},          // a vulgar fraction is no digit
      {"font_family", "7", false},
      // font_size: 8-32, whole or half
      {"font_size", "8", true},
      {"font_size", "32", true},
      {"font_size", "12.5", true},
      {"font_size", "13.0", true},
      {"font_size", "1.3e1", true},
      {"font_size", "12.25", false},
      {"font_size", "12.75", false},
      {"font_size", "7.5", false},
      {"font_size", "32.5", false},
      {"font_size", "-13", false},
      {"font_size", R"("13")", false},
      {"font_size", "true", false},
      // line_height: 1-2, at most two decimals
      {"line_height", "1", true},
      {"line_height", "2", true},
      {"line_height", "1.18", true},
      {"line_height", "1.5", true},
      {"line_height", "1.99", true},
      {"line_height", "1.185", false},
      {"line_height", "1.1000001", false},
      {"line_height", "0.99", false},
      {"line_height", "2.01", false},
      {"line_height", R"("1.2")", false},
      // font_bold_weight: the integers 500, 600, 700, 800
      {"font_bold_weight", "500", true},
      {"font_bold_weight", "600", true},
      {"font_bold_weight", "700", true},
      {"font_bold_weight", "800", true},
      {"font_bold_weight", "650", false},
      {"font_bold_weight", "900", false},
      {"font_bold_weight", "700.0", false},
      {"font_bold_weight", "7e2", false},
      {"font_bold_weight", "-700", false},
      {"font_bold_weight", R"("700")", false},
      // scrollback: integer 1000-250000
      {"scrollback", "999", false},
      {"scrollback", "1000", true},
      {"scrollback", "250000", true},
      {"scrollback", "250001", false},
      {"scrollback", "5000.5", false},
      {"scrollback", "5000.0", false},
      {"scrollback", "-1", false},
      {"scrollback", R"("5000")", false},
      // recent_expire_days: integer 0-3650
      {"recent_expire_days", "0", true},
      {"recent_expire_days", "3650", true},
      {"recent_expire_days", "3651", false},
      {"recent_expire_days", "-1", false},
      {"recent_expire_days", "30.0", false},
      // update_last_check: any non-negative integer
      {"update_last_check", "0", true},
      {"update_last_check", "1765000000", true},
      {"update_last_check", "18446744073709551615", true},
      {"update_last_check", "18446744073709551616", false},  // past 64 bits: read as a float
      {"update_last_check", "-1", false},
      {"update_last_check", "1.0", false},
      {"update_last_check", "1e9", false},
      // booleans
      {"font_ligatures", "true", true},
      {"font_ligatures", "false", true},
      {"font_ligatures", "0", false},
      {"restore_contents", "false", true},
      {"restore_contents", R"("false")", false},
      {"update_auto", "true", true},
      {"update_auto", "null", false},
      {"audit_regrant_fda", "false", true},
      {"audit_regrant_fda", "1", false},
      // update_seen_version: at most 40 bytes of ASCII letters, digits and + - .
      {"update_seen_version", R"("1.2.3-beta+7")", true},
      {"update_seen_version", R"("")", true},
      {"update_seen_version", as_json_text(std::string(40, '9')), true},
      {"update_seen_version", as_json_text(std::string(41, '9')), false},
      {"update_seen_version", R"("1.2 3")", false},
      {"update_seen_version", R"("v1_2")", false},
      {"update_seen_version", as_json_text("1." + e_acute), false},
      {"update_seen_version", "1.2", false},
      // choices
      {"audit_collector", R"("default")", true},
      {"audit_collector", R"("helper")", true},
      {"audit_collector", R"("Default")", false},
      {"audit_collector", R"("")", false},
      {"audit_file_reads", R"("all")", true},
      {"audit_file_reads", R"("none")", true},
      {"audit_file_reads", R"("sensitive")", true},
      {"audit_file_reads", R"("some")", false},
      // perm_build and perm_dismissed: at most 64 bytes of ASCII letters, digits and -
      {"perm_build", R"("build-015-abc123")", true},
      {"perm_build", R"("")", true},
      {"perm_build", as_json_text(std::string(64, 'x')), true},
      {"perm_build", as_json_text(std::string(65, 'x')), false},
      {"perm_build", R"("0.1.5")", false},
      {"perm_dismissed", R"("build-7")", true},
      {"perm_dismissed", R"("build 7")", false},
      {"perm_dismissed", "7", false},
      // terms_accepted: the terms record (its own table lives with the terms gate)
      {"terms_accepted", R"({"version": "2026-12-04", "at": 1765000000})", true},
      {"terms_accepted", R"({"version": "2026-12-04", "at": 1, "x": 1})", false},
      {"terms_accepted", "true", false},
      // keys outside the table
      {"colour", "1", false},
      {"Shell", R"("/bin/zsh")", false},
      {"shell ", R"("/bin/zsh")", false},
      {"", "1", false},
  };
}

TEST(OptionRules, TableOfAcceptedAndRefusedValues) {
  for (const auto& c : rule_table()) {
    // parse() throws on malformed text, so a mistyped row ends the test with an error and can't
    // pass as a refused value.
    const auto verdict = option_rule_check(c.key, json::parse(c.value));
    // EXPECT lets the remaining rows run after a mismatch. The message reads error() only for a
    // refusal, as an accepted verdict has none to read.
    EXPECT_EQ(verdict.has_value(), c.ok)
        << c.key << " = " << c.value << (verdict ? "" : " refused: " + verdict.error());
  }
}

// Null is a value that no rule accepts, so each listed key must refuse it, and the reason tells
// the two kinds of refusal apart: a key with a rule complains about the value, one without is an
// unknown key.
TEST(OptionRules, EveryKeyHasARule) {
  // Equal neighbours also count as sorted, so this proves the order of the keys but not that each
  // is there once.
  EXPECT_TRUE(std::is_sorted(ot::settings::kOptionKeys.begin(), ot::settings::kOptionKeys.end()));
  for (const auto key : ot::settings::kOptionKeys) {
    const auto verdict = option_rule_check(key, json(nullptr));
    // ASSERT and not EXPECT, because the next line reads error(), which exists only when the value
    // was refused.
    ASSERT_FALSE(verdict) << key;
    EXPECT_NE(verdict.error(), "unknown key") << key;
  }
  // Pins the wording that the loop compares with. If the message changed and this line were gone,
  // the loop would pass even for keys without a rule.
  EXPECT_EQ(option_rule_check("colour", 1).error(), "unknown key");
}

// What JSON text can't carry but a value built in code can: signed integers, NaN and infinities,
// and strings that are not UTF-8.
TEST(OptionRules, ValuesBuiltInCode) {
  // JSON text has no spelling for these, and dump() writes NaN and the infinities as null, so
  // going through text would test null instead.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // An int64_t is stored as a signed number, whereas parsing "5000" gives an unsigned one; the
  // integer rules must take both and judge the sign by the value. Of the strings, 0xFF never
  // occurs in UTF-8 and 0xC3 lacks the byte that should follow it. Building a json value from them
  // doesn't check the encoding, so they reach the rule as they are.
  const std::tuple<const char*, json, bool> cases[] = {
      {"scrollback", std::int64_t{5000}, true},
      {"scrollback", std::int64_t{-1}, false},
      {"font_bold_weight", std::int64_t{700}, true},
      {"font_bold_weight", 700.0, false},
      {"update_last_check", std::int64_t{0}, true},
      {"update_last_check", std::int64_t{-5}, false},
      {"font_size", nan, false},
      {"font_size", inf, false},
      {"line_height", nan, false},
      {"line_height", -inf, false},
      {"shell", "/bin/\xFF", false},
      {"font_family", "Mono\xC3", false},
      {"font_family", "Mono\xED\xA0\x80", false},  // an encoded surrogate
  };
  for (const auto& [key, value, ok] : cases) {
    // Names the type and not the value, because printing a json string that isn't UTF-8 would
    // throw while the message is being made.
    EXPECT_EQ(option_rule_ok(key, value), ok) << key << " " << value.type_name();
  }
}

}  // namespace
