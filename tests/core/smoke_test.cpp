/*
 * Checks how environment variables steer the smoke run: its hold time, its on/off switch, its plan
 * and its show flag. Each table row puts one value into the environment and then calls the reader,
 * so the readers must look at the variable afresh on every call. An absent value, std::nullopt, is
 * kept apart from an empty one because the two give different answers.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/smoke.hpp"
#include "support/test_support.hpp"

namespace {

using ot::test::put_env;

TEST(Smoke, HoldParsesUnsigned32BitDecimalElse2500) {
  // 4294967295 is the largest 32-bit value; one more falls back to 2500 and does not wrap to 0.
  // One leading plus is accepted, but a minus is refused even for zero.
  const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
      {std::nullopt, 2500}, {"750", 750},
      {"+750", 750},        {"0", 0},
      {"007", 7},           {"4294967295", 4294967295u},
      {"4294967296", 2500}, {"", 2500},
      {"abc", 2500},        {"+", 2500},
      {"++1", 2500},        {"-1", 2500},
      {"-0", 2500},         {" 750", 2500},
      {"750 ", 2500},       {"750ms", 2500},
      {"7\xFF", 2500},      {"99999999999999999999", 2500},
  };
  for (const auto& [value, hold] : cases) {
    put_env("OT_SMOKE_HOLD", value);
    EXPECT_EQ(ot::core::smoke_hold_ms(), hold) << testing::PrintToString(value);
  }
}

TEST(Smoke, SwitchAndPlanFollowOtSmoke) {
  struct Case {
    std::optional<std::string> value;
    bool smoke;
    std::string plan;
  };
  // Names match exactly: "Idle" and "idle " still switch smoke on but give the plain plan true,
  // while a known name comes back in single quotes. A lone 0xFF byte, which is not UTF-8, leaves
  // smoke off.
  const Case cases[] = {
      {std::nullopt, false, "true"},
      {"", true, "true"},
      {"1", true, "true"},
      {"updates", true, "'updates'"},
      {"terms", true, "'terms'"},
      {"idle", true, "'idle'"},
      {"Idle", true, "true"},
      {"idle ", true, "true"},
      {"\xFF", false, "true"},
      {"bench", true, "'bench'"},
      {"bench-full", true, "'bench-full'"},
      {"picker", true, "'picker'"},
      {"resume", true, "'resume'"},
      {"agents", true, "'agents'"},
      {"permissions", true, "'permissions'"},
      {"audit", true, "'audit'"},
      {"audit-bench", true, "'audit-bench'"},
      {"audit-bench-short", true, "'audit-bench-short'"},
  };
  for (const auto& c : cases) {
    put_env("OT_SMOKE", c.value);
    EXPECT_EQ(ot::core::is_smoke(), c.smoke) << testing::PrintToString(c.value);
    EXPECT_EQ(ot::core::smoke_plan_literal(), c.plan) << testing::PrintToString(c.value);
  }
}

TEST(Smoke, ShowCountsAnyPresence) {
  put_env("OT_SMOKE_SHOW", std::nullopt);
  EXPECT_FALSE(ot::core::smoke_show());
  put_env("OT_SMOKE_SHOW", "");
  EXPECT_TRUE(ot::core::smoke_show());
}

}  // namespace
