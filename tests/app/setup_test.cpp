// The set-up's judgement of whether the saved files' contents ids are ids of this data folder:
// the start-up sweep deletes by them only when they are.
#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "support/test_support.hpp"

namespace {

TEST(Setup, SavedReferencesCountOnlyForTheirOwnDataFolder) {
  struct Case {
    std::optional<std::string> data, session, history;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true},
      {std::nullopt, "/elsewhere/session.json", std::nullopt, false},
      {std::nullopt, std::nullopt, "/elsewhere/history.json", false},
      {std::nullopt, "", "", true},  // empty overrides don't count
      {"/tmp/ot-data", "/elsewhere/session.json", "/elsewhere/history.json", true},
  };
  for (const auto& c : cases) {
    ot::test::put_env("OT_DATA_DIR", c.data);
    ot::test::put_env("OT_SESSION_FILE", c.session);
    ot::test::put_env("OT_HISTORY_FILE", c.history);
    EXPECT_EQ(ot::app::references_data_folder(), c.expected)
        << c.data.value_or("-") << " " << c.session.value_or("-") << " " << c.history.value_or("-");
  }
}

}  // namespace
