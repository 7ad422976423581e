// The themes folder on a real disk: where it is, seeding (and a planted link), folder ids, the
// loader's checks in order, the 500 limit, duplicates, the sort, problems printed once, and the
// snapshot the watcher compares.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"
#include "user_themes/catalogue.hpp"
#include "user_themes/themes_folder.hpp"

namespace ut = ot::user_themes;
namespace fs = std::filesystem;
using ot::test::TempDir;
using ot::test::write_file;

namespace {

// Smallest theme text the loader accepts: format, base and name. The name is pasted in without
// escaping, so a caller must not pass quotes or backslashes.
std::string theme_text(const std::string& name) {
  return R"({"format": 1, "base": "kelp", "name": ")" + name + "\"}";
}

// Calling this again for a folder that exists replaces its theme.json, which the limit test uses
// to break t000 after a good load.
void add_theme(const fs::path& dir, const std::string& folder, const std::string& text) {
  fs::create_directories(dir / folder);
  write_file(dir / folder / "theme.json", text);
}

// Keeps the list's order, so comparing the result with an expected vector checks the order of the
// problems as well as their wording.
std::vector<std::string> messages(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& p : list["problems"]) out.push_back(p["text"].get<std::string>());
  return out;
}

}  // namespace

// The steps run from the strongest setting to the weakest, and each relies on the variables the
// step before left set or cleared, so they can't be reordered freely.
TEST(ThemesFolder, WhereTheFolderIs) {
  ot::test::put_env("OT_THEMES_DIR", "/x/themes");
  EXPECT_EQ(ut::themes_dir(), fs::path("/x/themes"));
  // An empty override counts as unset: the lookup moves on to OT_DATA_DIR instead of returning an
  // empty path.
  ot::test::put_env("OT_THEMES_DIR", "");
  ot::test::put_env("OT_SMOKE", std::nullopt);
  ot::test::put_env("OT_API_DIR", std::nullopt);
  ot::test::put_env("OT_DATA_DIR", "/data");
  EXPECT_EQ(ut::themes_dir(), fs::path("/data/themes"));
  ot::test::put_env("OT_DATA_DIR", std::nullopt);
  ot::test::put_env("HOME", "/home/someone");
  EXPECT_EQ(ut::themes_dir(), fs::path("/home/someone/.ombrel/themes"));
  // Without HOME the path is still absolute and starts at the root.
  ot::test::put_env("HOME", std::nullopt);
  EXPECT_EQ(ut::themes_dir(), fs::path("/.ombrel/themes"));
}

// Capitals become small letters, and each run of other characters, including non-ASCII letters,
// becomes one dash, with none left at either end. The cut at 64 comes before the last trim: 63 a's
// and "-b" are cut to 63 a's and a dash, and the dash then goes. A name with no ASCII letter or
// digit has no id.
TEST(ThemesFolder, FolderIds) {
  struct Case {
    std::string name;
    std::optional<std::string> id;
  } cases[] = {{"Midnight Kelp", "midnight-kelp"},
               {"midnight-kelp", "midnight-kelp"},
               {"  My__Theme (2) ", "my-theme-2"},
               {"Ünïcode Théme", "n-code-th-me"},
               {"---", std::nullopt},
               {"日本", std::nullopt},
               {std::string(63, 'a') + "-b", std::string(63, 'a')},
               {std::string(70, 'z'), std::string(64, 'z')}};
  for (const auto& c : cases) EXPECT_EQ(ut::theme_folder_id(c.name), c.id) << c.name;
}

TEST(ThemesFolder, SeedsOnceAndAgainAfterTheMarkerGoes) {
  TempDir tmp;
  const fs::path dir = tmp / "themes";
  ASSERT_EQ(ut::seed_themes_dir(dir), true);
  EXPECT_EQ(ot::test::read_file(dir / ".created"), ut::kCreatedMarkerText);
  EXPECT_TRUE(fs::exists(dir / "README.md"));
  ASSERT_TRUE(fs::exists(dir / "example" / "theme.json"));
  // The marker written by the first call makes the second one a no-op, reported as false.
  EXPECT_EQ(ut::seed_themes_dir(dir), false);

  // The example loads without notes, as Violet Hour named Example.
  ut::UserThemes themes(dir);
  auto list = ut::load_user_themes(themes);
  ASSERT_EQ(list["themes"].size(), 1u);
  EXPECT_TRUE(list["problems"].empty()) << list["problems"].dump();
  EXPECT_EQ(list["themes"][0]["name"], "Example");
  EXPECT_EQ(list["themes"][0]["id"], "user:example");
  const auto* violet = ut::builtin_theme_catalogue().find("violet-hour");
  // The positions rely on the built-in catalogue's order: css[21] has to be the --focus entry and
  // term[4] selectionBackground, so reordering those lists breaks these checks.
  EXPECT_EQ(list["themes"][0]["css"]["--focus"], violet->css[21].second);
  EXPECT_EQ(list["themes"][0]["term"]["selectionBackground"], violet->term[4].second);

  // After the marker goes, only what is missing comes back.
  fs::remove(dir / ".created");
  fs::remove_all(dir / "example");
  // Stands for a README the user has edited; seeding must restore the example and the marker
  // around it without replacing this text.
  write_file(dir / "README.md", "mine");
  EXPECT_EQ(ut::seed_themes_dir(dir), true);
  EXPECT_EQ(ot::test::read_file(dir / "README.md"), "mine");
  EXPECT_TRUE(fs::exists(dir / "example" / "theme.json"));
  EXPECT_TRUE(fs::exists(dir / ".created"));
}

TEST(ThemesFolder, PlantedLinkIsNeverWrittenThrough) {
  TempDir tmp;
  const fs::path dir = tmp / "themes";
  fs::create_directories(dir);
  write_file(tmp / "victim", "keep");
  // Links sit at three names that seeding could write to. Opening one for writing in the ordinary
  // way would follow it, and so overwrite victim or create elsewhere. Seeding still has to report
  // true.
  fs::create_symlink(tmp / "victim", dir / ".created.tmp");
  fs::create_symlink(tmp / "victim", dir / "README.md");
  fs::create_symlink(tmp / "elsewhere", dir / "example");
  EXPECT_EQ(ut::seed_themes_dir(dir), true);
  EXPECT_EQ(ot::test::read_file(tmp / "victim"), "keep");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));

  // A dangling link named .created counts as the marker: nothing is written.
  TempDir other;
  fs::create_directories(other / "t");
  // The link's target doesn't exist, so a check that follows links would find no marker and start
  // seeding. The false below shows that the link itself is what counts.
  fs::create_symlink(other / "target", other / "t" / ".created");
  EXPECT_EQ(ut::seed_themes_dir(other / "t"), false);
  EXPECT_FALSE(fs::exists(other / "target"));
}

TEST(ThemesFolder, LoaderChecksInOrder) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  // This folder and the next both give the id midnight-kelp. In byte order a capital M comes
  // before a small m, so this one is read first and keeps the id, and the second is reported.
  add_theme(dir, "Midnight Kelp", theme_text("zeta"));
  add_theme(dir, "midnight-kelp", theme_text("other"));
  add_theme(dir, "---", theme_text("dashes"));
  fs::create_directories(dir / "empty");
  // One byte over the limit is refused, while edge is padded to exactly the limit and loads. The
  // text here is only spaces, which isn't JSON either, so the expected message also shows that
  // size is judged before parsing.
  add_theme(dir, "big", std::string(ut::kMaxThemeFileBytes + 1, ' '));
  std::string edge = theme_text("Alpha");
  edge += std::string(ut::kMaxThemeFileBytes - edge.size(), ' ');
  add_theme(dir, "edge", edge);
  // A lone E9 byte is é in Latin-1 but an incomplete sequence in UTF-8.
  add_theme(dir, "latin1", "{\"format\": 1, \"base\": \"kelp\", \"name\": \"caf\xE9\"}");
  // An unknown key and an unknown palette entry each give a note, yet the theme still loads under
  // the name beta.
  add_theme(dir, "notes",
            R"({"format": 1, "base": "kelp", "name": "beta", "x": 1, "palette": {"bad": "#000"}})");
  add_theme(dir, "broken", R"({"format": 1, "base": "kelp", "name": ""})");
  add_theme(dir, ".hidden", theme_text("hidden"));
  write_file(dir / "README.md", "not a folder");

  ut::UserThemes themes(dir);
  // Started before both loads so that a message repeated by the second would be caught. Its file
  // lands in the themes folder itself and, as a plain file, is passed over like README.md.
  ot::test::StderrCapture capture(tmp / "stderr");
  auto list = ut::load_user_themes(themes);
  auto list_again = ut::load_user_themes(themes);
  const std::string printed = capture.finish();

  std::vector<std::string> names;
  for (const auto& t : list["themes"]) names.push_back(t["name"].get<std::string>());
  // Sorted by theme name, not by folder: folder order would put zeta, from Midnight Kelp, first.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  EXPECT_EQ(list["themes"][0]["group"], "Your themes");
  EXPECT_EQ(list["themes"][0]["folder"], "edge");
  EXPECT_EQ(list["themes"][0]["base"], "kelp");
  EXPECT_TRUE(list["themes"][0]["font"].is_null());

  // Problems come in folder order, with the two notes for one folder kept together. Neither
  // .hidden nor README.md appears, since they are skipped without a word.
  const std::vector<std::string> expected = {
      "theme ‘---’: the folder name needs a letter or digit",
      "theme ‘big’: theme.json is too big (over 256 KB)",
      "theme ‘broken’: name is empty",
      "theme ‘empty’: there's no theme.json in this folder",
      "theme ‘latin1’: theme.json isn't UTF-8 text",
      "theme ‘midnight-kelp’: its id user:midnight-kelp is already used by the folder ‘Midnight "
      "Kelp’; rename one of them",
      "theme ‘notes’: unknown key ‘x’ ignored",
      "theme ‘notes’: palette.bad isn't a palette colour; ignored",
  };
  EXPECT_EQ(messages(list), expected);
  // Entry 6 is the first note of a theme that loaded, so its error flag is false; entry 0 kept its
  // theme from loading, so its flag is true.
  EXPECT_FALSE(list["problems"][6]["error"].get<bool>());
  EXPECT_TRUE(list["problems"][0]["error"].get<bool>());
  // The second load still returns every problem; only the printing is limited to once.
  EXPECT_EQ(list, list_again);
  EXPECT_EQ(list, themes.list());
  // Printed once, across both loads.
  for (const auto& text : expected) {
    auto first = printed.find("ombrel: " + text + "\n");
    EXPECT_NE(first, std::string::npos) << text;
    // Starts one character past the first hit, so only a repeat can match.
    EXPECT_EQ(printed.find("ombrel: " + text + "\n", first + 1), std::string::npos) << text;
  }
}

TEST(ThemesFolder, OnlyTheFirst500ThemesLoad) {
  TempDir tmp;
  // The numbers are padded to three digits so that name order matches number order and t500 comes
  // last. All 501 share the name T, which is allowed because only ids must differ.
  for (int i = 0; i < 501; ++i) add_theme(tmp.path(), fmt::format("t{:03}", i), theme_text("T"));
  ut::UserThemes themes(tmp.path());
  auto list = ut::load_user_themes(themes);
  EXPECT_EQ(list["themes"].size(), 500u);
  EXPECT_EQ(
      messages(list),
      (std::vector<std::string>{"theme ‘t500’: skipped: only the first 500 themes are read"}));

  // A folder that fails does not count toward the limit.
  add_theme(tmp.path(), "t000", "{");
  // With t000 broken, the 500 good folders left fill the limit exactly, so t500 now loads and its
  // message is gone.
  list = ut::load_user_themes(themes);
  EXPECT_EQ(list["themes"].size(), 500u);
  ASSERT_EQ(list["problems"].size(), 1u);
  EXPECT_EQ(list["problems"][0]["folder"], "t000");
}

TEST(ThemesFolder, SnapshotSeesThemeFilesNotReadmes) {
  TempDir tmp;
  add_theme(tmp.path(), "a", theme_text("A"));
  write_file(tmp / "README.md", "one");
  auto first = ut::themes_folder_snapshot(tmp.path());
  ASSERT_EQ(first.size(), 2u);
  // Entries come in name order, where a capital R sorts before a small a.
  EXPECT_EQ(first[0].name, "README.md");
  EXPECT_FALSE(first[0].is_folder);
  EXPECT_TRUE(first[1].is_folder);
  // The time counts nanoseconds from 1970, and this bound falls in 2020. A value in seconds, or
  // one counted from the file clock's own epoch, would fail here.
  EXPECT_GT(first[1].mtime_ns, 1'600'000'000'000'000'000);

  write_file(tmp / "README.md", "two, longer");
  write_file(tmp / ".hidden", "x");
  // The README's size and time have both changed and a hidden file has appeared, yet the snapshots
  // must compare equal, or such edits would look like theme changes.
  EXPECT_EQ(ut::themes_folder_snapshot(tmp.path()), first);

  // A touch alone changes the snapshot.
  fs::last_write_time(tmp / "a" / "theme.json",
                      fs::last_write_time(tmp / "a" / "theme.json") + std::chrono::seconds(1));
  EXPECT_NE(ut::themes_folder_snapshot(tmp.path()), first);
  // A folder that doesn't exist gives an empty snapshot instead of an error.
  EXPECT_TRUE(ut::themes_folder_snapshot(tmp / "missing").empty());
}
