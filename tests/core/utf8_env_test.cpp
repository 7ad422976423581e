/*
 * Checks UTF-8 validation, lossy repair and the environment readers built around the same idea of
 * valid text. Each test walks a table of inputs and expected results, using non-fatal expectations
 * so that one bad row doesn't hide the rest. The environment test also writes a process-wide
 * variable before it reads it back.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "support/test_support.hpp"

namespace {

using ot::core::env_nonempty;
using ot::core::env_utf8;
using ot::core::env_utf8_nonempty;
using ot::core::is_utf8;
using ot::core::to_utf8_lossy;

// U+FFFD, the replacement character, encoded in UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, AcceptsWellFormedAndRejectsEachKindOfIllFormed) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // These literals become strings through a C pointer, so a case with an embedded NUL would be cut
  // there unless given an explicit length.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last code point
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC3", false},              // cut short at the end
      {"a\xE2\x82", false},         // cut short after a valid prefix
      {"\x80", false},              // lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes unprintable bytes, which keeps a failing case readable.
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPartOnce) {
  const std::string r = kReplacement;
  struct Case {
    std::string bytes, expected;
  };
  // The literal after \xFF is split because a hex escape takes every hex digit that follows, and
  // "b" is one. E2 82 could begin a valid character, so it yields one replacement; ED can't be
  // followed by A0, so those three bytes yield three.
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // one truncated sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xF0\x80\x80", r + r + r},  // F0 80 is never valid, so each byte stands alone
      {"\xED\xA0\x80", r + r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  }
}

TEST(Env, EachReaderCountsEmptyAndNonUtf8ValuesItsOwnWay) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> nonempty, utf8, utf8_nonempty;
  };
  // Columns are the raw value, then the non-empty, UTF-8 and combined readers. An empty value
  // passes only the UTF-8 reader, while the byte FF passes only the non-empty one, unchanged.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, "", std::nullopt},
      {"v", "v", "v", "v"},
      {"\xFF", "\xFF", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every row reuses one variable, so this must run before the reads; the nullopt row expects no
    // value left over.
    ot::test::put_env("OT_TEST_ENV_VALUE", c.value);
    const std::string label = testing::PrintToString(c.value);
    EXPECT_EQ(ot::core::env_value("OT_TEST_ENV_VALUE"), c.value) << label;
    EXPECT_EQ(env_nonempty("OT_TEST_ENV_VALUE"), c.nonempty) << label;
    EXPECT_EQ(env_utf8("OT_TEST_ENV_VALUE"), c.utf8) << label;
    EXPECT_EQ(env_utf8_nonempty("OT_TEST_ENV_VALUE"), c.utf8_nonempty) << label;
  }
}

}  // namespace
