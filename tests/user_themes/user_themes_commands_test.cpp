// The themes commands and the watcher with a windowless app: the set-up's list, the self-test
// hook's guards and operations, and the watcher reloading on a touch of theme.json (sending
// user-themes) while a README edit sends nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.hpp"
#include "support/windowless_app.hpp"
#include "user_themes/user_themes_commands.hpp"

namespace ut = ot::user_themes;
namespace fs = std::filesystem;
using ot::test::TempDir;

namespace {

size_t count_events(const ot::test::WindowlessApp& app) {
  size_t n = 0;
  for (const auto& [event, payload] : app.emitted()) n += event == "user-themes";
  return n;
}

bool wait_for_events(const ot::test::WindowlessApp& app, size_t n,
                     std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_events(app) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return count_events(app) >= n;
}

}  // namespace

TEST(UserThemesCommands, SmokeHookGuardsAndOperations) {
  TempDir tmp;
  ut::UserThemes themes(tmp / "themes");
  ot::test::put_env("OT_SMOKE", std::nullopt);
  ot::test::put_env("OT_THEMES_DIR", (tmp / "themes").string());
  EXPECT_EQ(ut::user_themes_smoke_in(themes, "reload", "", "").error(), "test runs only");
  ot::test::put_env("OT_SMOKE", "1");

  for (const char* bad : {"", ".x", "a/b", "a\\b", "write"}) {
    std::string folder = std::string(bad) == "write" ? std::string(65, 'a') : bad;
    EXPECT_EQ(ut::user_themes_smoke_in(themes, "write", folder, "{}").error(),
              "unknown test operation")
        << folder;
  }
  EXPECT_EQ(ut::user_themes_smoke_in(themes, "nope", "a", "").error(), "unknown test operation");

  auto written = ut::user_themes_smoke_in(themes, "write", "Mine",
                                          R"({"format": 1, "base": "kelp", "name": "Mine"})");
  ASSERT_TRUE(written);
  EXPECT_TRUE((*written)["themes"].empty());  // not reloaded
  auto reloaded = ut::user_themes_smoke_in(themes, "reload", "", "");
  ASSERT_TRUE(reloaded);
  ASSERT_EQ((*reloaded)["themes"].size(), 1u);
  EXPECT_EQ((*reloaded)["themes"][0]["id"], "user:mine");
  ASSERT_TRUE(ut::user_themes_smoke_in(themes, "remove", "Mine", ""));
  EXPECT_FALSE(fs::exists(tmp / "themes" / "Mine"));

  auto first = ut::user_themes_smoke_in(themes, "first_run", "", "");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["ran"], true);
  EXPECT_EQ((*first)["example"], true);
  EXPECT_EQ((*first)["readme"], true);
  EXPECT_EQ((*first)["themes"].size(), 1u);
  EXPECT_EQ((*ut::user_themes_smoke_in(themes, "first_run", "", ""))["ran"], false);
}

TEST(UserThemesCommands, WatcherReloadsOnATouchNotOnReadmeEdits) {
  TempDir tmp;
  ot::test::put_env("OT_THEMES_DIR", (tmp / "themes").string());
  ot::test::put_env("OT_SMOKE", "1");
  // The watcher thread outlives the test body; the app stays for the life of the process.
  auto* app = new ot::test::WindowlessApp();
  ut::setup_user_themes(*app);
  auto themes = app->state().get<ut::UserThemes>();
  ASSERT_TRUE(themes);
  auto listed = ot::test::invoke(*app, ut::user_themes_list, "user_themes_list");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["themes"].size(), 1u);  // the seeded example
  auto opened = ot::test::invoke(*app, ut::user_themes_open, "user_themes_open");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, fs::absolute(tmp / "themes").string());

  // Give the watcher a full period to settle, then edit the README: no event.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  ot::test::write_file(tmp / "themes" / "README.md", "changed");
  EXPECT_FALSE(wait_for_events(*app, 1, std::chrono::milliseconds(1600)));

  // Touching theme.json without changing it reloads and sends the list.
  const fs::path file = tmp / "themes" / "example" / "theme.json";
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
  ASSERT_TRUE(wait_for_events(*app, 1, std::chrono::milliseconds(3000)));

  // A new theme shows within about a second. The watcher may look between the folder's creation
  // and the file's write and send the list without it first; the list with it follows.
  auto before = std::chrono::steady_clock::now();
  fs::create_directories(tmp / "themes" / "New One");
  ot::test::write_file(tmp / "themes" / "New One" / "theme.json",
                       R"({"format": 1, "base": "paper", "name": "New One"})");
  auto shown = [&] {
    const auto emitted = app->emitted();
    return !emitted.empty() && emitted.back().first == "user-themes" &&
           emitted.back().second["themes"].size() == 2u;
  };
  const auto deadline = before + std::chrono::milliseconds(3000);
  while (!shown() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(shown());
  // Loose enough for a loaded machine; a watcher that misses the change waits much longer.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
  EXPECT_EQ(themes->list(), app->emitted().back().second);
}
