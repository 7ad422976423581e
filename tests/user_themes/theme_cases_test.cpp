// The core's side of tests/themes/theme_cases.json: theme keys as the built-in catalogue resolves
// them and folder names as ids. The page runs the same file (tests/ui/themes.test.js).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "user_themes/catalogue.hpp"
#include "user_themes/themes_folder.hpp"

namespace ut = ot::user_themes;

namespace {

// A file that can't be opened leaves the text empty, and parsing that throws, so the test fails
// instead of passing without cases.
nlohmann::json cases() {
  std::ifstream in(OT_THEME_CASES);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

}  // namespace

TEST(ThemeCases, KeysResolveAsThePageResolvesThem) {
  const auto all = cases();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(all["resolve"].empty());
  for (const auto& c : all["resolve"]) {
    const auto key = c["key"].get<std::string>();
    auto resolved = ut::builtin_theme_catalogue().resolve_key(key);
    // A null in the file means that the key must not resolve to a built-in theme.
    if (c["builtin"].is_null()) {
      EXPECT_EQ(resolved, std::nullopt) << key;
    } else {
      EXPECT_EQ(resolved, c["builtin"].get<std::string>()) << key;
    }
  }
}

TEST(ThemeCases, FolderNamesGiveIds) {
  const auto all = cases();
  ASSERT_FALSE(all["folders"].empty());
  for (const auto& c : all["folders"]) {
    const auto folder = c["folder"].get<std::string>();
    auto id = ut::theme_folder_id(folder);
    if (c["id"].is_null()) {
      EXPECT_EQ(id, std::nullopt) << folder;
    } else {
      ASSERT_TRUE(id) << folder;
      // The function returns the id without its "user:" prefix, while the file holds it whole.
      EXPECT_EQ("user:" + *id, c["id"].get<std::string>()) << folder;
    }
  }
}
