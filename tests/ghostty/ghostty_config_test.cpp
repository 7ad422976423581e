// The Ghostty reader over small fixture files: each key rule and warning, colour and palette
// forms, the two configuration files, includes (optional, loops, depth, the file limit, a FIFO),
// theme folders and lookup by name, ghostty_info, and where the home is taken from.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "ghostty/ghostty_config.hpp"
#include "support/test_support.hpp"

namespace gh = ot::ghostty;
namespace fs = std::filesystem;
using ot::test::TempDir;
using ot::test::write_file;

namespace {

// Small Ghostty texts are read into a GhosttyConfig, whose values, file list and warnings are
// compared with what is expected. This helper reads bare text, which the table of key rules uses.
// The fixture's tests write real files under a temporary home and read them through
// ghostty_config_files, which adds includes and limits, and they also look up themes there. The
// last test sets environment variables step by step and checks which home and config folder they
// give.
gh::GhosttyConfig read(const std::string& text) {
  gh::GhosttyConfig config;
  gh::read_ghostty_text(config, text, std::nullopt, 0, false);
  return config;
}

using Strings = std::vector<std::string>;

// Repeated keys follow different rules. The last good background counts, and a bad one keeps the
// earlier value with a warning, while a bad font-size drops the earlier size without one. The
// first font-family counts until an empty line clears it, so Fira Code, empty, Menlo gives Menlo.
// For theme the last line counts.
TEST(GhosttyReader, KeysColoursAndPalette) {
  // A predicate lets each case look at different fields. The warnings are compared as a whole
  // list, so an empty list means the text must be accepted or ignored silently.
  struct Case {
    std::string text;
    std::function<bool(const gh::GhosttyConfig&)> holds;
    Strings warnings;
  };
  // Colours come out as # and six lower-case digits: #FFF doubles each digit to #ffffff, and no #,
  // one or two are accepted, as are quotes and a carriage return. An empty value clears the
  // colour. A key in the wrong case, or a line without an equals sign, is ignored without a
  // warning.
  const Case cases[] = {
      {"background = #FFF", [](auto& c) { return c.background == "#ffffff"; }, {}},
      {"background = ##1e1e2e", [](auto& c) { return c.background == "#1e1e2e"; }, {}},
      {"background=\"1E1E2E\"\r\n", [](auto& c) { return c.background == "#1e1e2e"; }, {}},
      {"background = #123456\nbackground = red",
       [](auto& c) { return c.background == "#123456"; },
       {"line 2: background = red isn't a hex colour; skipped"}},
      {"background = #123456\nbackground =", [](auto& c) { return !c.background; }, {}},
      {"cursor-color = abc\ncursor-text = #010203\nselection-background = 0a0b0c",
       [](auto& c) {
         return c.cursor_color == "#aabbcc" && c.cursor_text == "#010203" &&
                c.selection_background == "#0a0b0c";
       },
       {}},
      {"Background = #fff\n# background = #fff\nbackground #fff\n",
       [](auto& c) { return !c.background; },
       {}},
      {"palette = 0x0f=#000", [](auto& c) { return c.palette[15] == "#000000"; }, {}},
      {"palette = 0o17=abc\npalette = 0b11=#123456\npalette = +2 = #654321",
       [](auto& c) {
         // Indexes may carry a base prefix or a plus sign: 0o17 is 8 + 7 = 15 and 0b11 is 3. In
         // the next cases an index above 15, or an entry with no colour part, is ignored silently,
         // even when the colour is bad as in 300=oops. An unreadable index, or a bad colour for an
         // index in range, gives a warning.
         return c.palette[15] == "#aabbcc" && c.palette[3] == "#123456" &&
                c.palette[2] == "#654321";
       },
       {}},
      {"palette = 16=#000000\npalette = 300=oops\npalette = 4",
       [](auto& c) { return !c.sets_colours(); },
       {}},
      {"palette = x=#000000\n\npalette = 3=oops",
       [](auto& c) { return !c.sets_colours(); },
       {"line 1: palette = x=#000000 skipped", "line 3: palette = 3=oops skipped"}},
      {"font-family = \"Fira Code\"\nfont-family = Menlo",
       [](auto& c) { return c.font_family == "Fira Code"; },
       {}},
      {"font-family = Fira Code\nfont-family =\nfont-family = Menlo",
       [](auto& c) { return c.font_family == "Menlo"; },
       {}},
      {"font-size = 13.5", [](auto& c) { return c.font_size == 13.5; }, {}},
      {"font-size = 13\nfont-size = big", [](auto& c) { return !c.font_size; }, {}},
      {"theme = Dracula\ntheme = \"light:A, dark:B\"",
       [](auto& c) { return c.theme == "light:A, dark:B"; },
       {}},
      {"theme = Dracula\ntheme = ", [](auto& c) { return !c.theme; }, {}},
      {"config-file = other", [](auto& c) { return c.files.empty(); }, {}},
  };
  for (const auto& c : cases) {
    const auto config = read(c.text);
    EXPECT_TRUE(c.holds(config)) << c.text;
    EXPECT_EQ(config.warnings, c.warnings) << c.text;
  }
  gh::GhosttyConfig theme_file;
  theme_file.theme = "Mine";
  // A theme file can't choose another theme: Mine stays, while the file's background is still
  // taken.
  gh::read_ghostty_theme_file(theme_file, "theme = Other\nbackground = 000");
  EXPECT_EQ(theme_file.theme, "Mine");
  EXPECT_EQ(theme_file.background, "#000000");
}

class GhosttyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last value marks this as not a real run. The config folder has to agree with dir(),
    // where the tests write their files.
    home_ = {tmp_.path(), tmp_ / ".config", false};
    fs::create_directories(dir());
  }
  fs::path dir() const { return tmp_ / ".config" / "ghostty"; }
  // Every call reads the files again, so a test can rewrite them and ask for a new result.
  gh::GhosttyConfig config() const { return gh::ghostty_config_files(home_); }

  TempDir tmp_;
  gh::GhosttyHome home_;
};

TEST_F(GhosttyFiles, BothFilesReadGhosttyFirstAndALinkOnce) {
  // Having no configuration gives an empty file list and not a failure.
  EXPECT_TRUE(config().files.empty());
  write_file(dir() / "config.ghostty", "background = 111111\nfont-family = First\n");
  write_file(dir() / "config", "background = 222222\nfont-family = Second\n");
  auto both = config();
  // The reading order explains the next two results: the later file's background replaces the
  // first, but the first font-family stays.
  EXPECT_EQ(both.files, (std::vector<fs::path>{dir() / "config.ghostty", dir() / "config"}));
  EXPECT_EQ(both.background, "#222222");
  EXPECT_EQ(both.font_family, "First");

  fs::remove(dir() / "config");
  // The link target is relative to the link's own folder, so both names lead to one file, which
  // must be listed once.
  fs::create_symlink("config.ghostty", dir() / "config");
  EXPECT_EQ(config().files.size(), 1u);
}

TEST_F(GhosttyFiles, IncludesFollowLoopsDepthAndLimits) {
  // Loops: itself and a pair.
  write_file(dir() / "config", "config-file = config\nconfig-file = \"a\"\nbackground = 000000\n");
  // This closes the second loop, config to a and back to config.
  write_file(dir() / "a", "config-file = config\nbackground = ffffff\n");
  auto looped = config();
  EXPECT_EQ(looped.files, (std::vector<fs::path>{dir() / "config", dir() / "a"}));
  // The value 000000 stands below the include lines in config and still loses, so an include takes
  // effect after the whole text of the file that names it.
  EXPECT_EQ(looped.background, "#ffffff");  // the included file wins
  EXPECT_TRUE(looped.warnings.empty());

  // Optional and plain includes of missing files, and a FIFO that must not hang the reader.
  ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
  // A question mark makes an include optional, with or without a space and quotes after it. Only
  // the last two lines may therefore give warnings.
  write_file(dir() / "config",
             "config-file = ?missing\nconfig-file = ? \"also missing\"\nconfig-file = gone\n"
             "config-file = fifo\n");
  EXPECT_EQ(config().warnings,
            (Strings{"config-file " + (dir() / "gone").string() + " can't be read",
                     "config-file " + (dir() / "fifo").string() + " can't be read"}));

  // A chain of includes: the top file and eight more, then one warning.
  write_file(dir() / "config", "config-file = sub/c1\n");
  // Each file names the next one by its full path. The last names c11, which doesn't exist, but
  // the depth limit stops the chain before that could give a warning.
  for (int i = 1; i <= 10; ++i)
    write_file(dir() / "sub" / ("c" + std::to_string(i)),
               "config-file = " + (dir() / "sub" / ("c" + std::to_string(i + 1))).string() + "\n");
  auto chain = config();
  // The nine are config and c1 to c8. c9 would be the ninth level, so it isn't read.
  EXPECT_EQ(chain.files.size(), 9u);
  EXPECT_EQ(chain.warnings, Strings{"config-file nested more than 8 deep; not followed"});

  // More than 32 files.
  std::string many;
  // With config itself there are 41 files to read, well over the limit.
  for (int i = 0; i < 40; ++i) {
    write_file(dir() / "many" / std::to_string(i), "palette = 1=#111111\n");
    many += "config-file = many/" + std::to_string(i) + "\n";
  }
  write_file(dir() / "config", many);
  auto limited = config();
  // The limit counts config too, so 31 of the 40 includes are read, and the rest share one
  // warning.
  EXPECT_EQ(limited.files.size(), 32u);
  EXPECT_EQ(limited.warnings, Strings{"more than 32 config files; the rest weren't read"});
}

TEST_F(GhosttyFiles, OversizedOrNonUtf8FilesAreSkipped) {
  // The first line adds 20 bytes to the 262144, which puts the file over the limit. It is skipped
  // whole, so its valid background doesn't count either.
  write_file(dir() / "config", "background = 000000\n" + std::string(262144, '#'));
  EXPECT_TRUE(config().files.empty());
  // The byte ff can't occur in UTF-8. It stands in a comment line, yet the whole file is still
  // skipped.
  write_file(dir() / "config", "background = 000000\n# \xff\n");
  EXPECT_TRUE(config().files.empty());
}

TEST_F(GhosttyFiles, ThemeFoldersLookupAndInfo) {
  EXPECT_EQ(gh::theme_dirs_text(gh::ghostty_theme_dirs(home_)), "no Ghostty themes folder exists");
  const fs::path themes = dir() / "themes";
  const fs::path shared = tmp_ / ".local" / "share" / "ghostty" / "themes";
  write_file(themes / "Dracula", "background = 282a36\n");
  write_file(themes / ".hidden", "background = 000000\n");
  write_file(shared / "Dracula", "background = 000000\n");
  write_file(shared / "Nord", "background = 2e3440\n");
  fs::create_directories(shared / "Folder");
  EXPECT_EQ(gh::ghostty_theme_dirs(home_), (std::vector<fs::path>{themes, shared}));
  EXPECT_EQ(gh::theme_dirs_text(gh::ghostty_theme_dirs(home_)),
            themes.string() + ", " + shared.string());

  // Both folders hold a Dracula, and the one beside the configuration comes first.
  EXPECT_EQ(gh::find_ghostty_theme(home_, "Dracula"), themes / "Dracula");
  EXPECT_EQ(gh::find_ghostty_theme(home_, "Nord"), shared / "Nord");
  // A name must be a plain, visible file name: separators, a leading dot and folders are refused,
  // and so is an empty name.
  for (const char* none : {"", "../x", "a/b", ".hidden", "Folder", "Missing"})
    EXPECT_EQ(gh::find_ghostty_theme(home_, none), std::nullopt) << none;
  // A full path is accepted here, but it too must lead to a file and not a folder.
  EXPECT_EQ(gh::find_ghostty_theme(home_, (shared / "Nord").string()), shared / "Nord");
  EXPECT_EQ(gh::find_ghostty_theme(home_, (shared / "Folder").string()), std::nullopt);

  write_file(dir() / "config", "theme = Dracula\nfont-family = Menlo\n");
  // Dracula is listed once though two folders have it, and the hidden file and the folder are left
  // out. The colours value is false because the configuration sets none itself; those of its theme
  // don't count. Comparing the dumped text checks the key order as well.
  EXPECT_EQ(gh::ghostty_info_for(home_).dump(),
            nlohmann::ordered_json({{"colours", false},
                                    {"config_files", {(dir() / "config").string()}},
                                    {"font", "Menlo"},
                                    {"theme", "Dracula"},
                                    {"theme_dirs", {themes.string(), shared.string()}},
                                    {"themes", {"Dracula", "Nord"}}})
                .dump());
}

TEST(GhosttyHome, FromTheEnvironment) {
  TempDir tmp;
  // These are cleared first so that the tester's own environment can't change which home is
  // chosen.
  for (const char* name : {"OT_SMOKE", "OT_DATA_DIR", "OT_API_DIR"}) ot::test::put_env(name, {});
  ot::test::put_env("HOME", tmp.path().string());
  ot::test::put_env("XDG_CONFIG_HOME", (tmp / "xdg").string());

  ot::test::put_env("OT_GHOSTTY_HOME", "");  // set but empty: HOME, yet not a real run
  auto empty = gh::ghostty_home();
  EXPECT_EQ(empty.home, tmp.path());
  // XDG_CONFIG_HOME is set but not used here, because only a real run follows it.
  EXPECT_EQ(empty.config, tmp / ".config");
  EXPECT_FALSE(empty.real);

  ot::test::put_env("OT_GHOSTTY_HOME", (tmp / "gh").string());
  auto set = gh::ghostty_home();
  EXPECT_EQ(set.home, tmp / "gh");
  EXPECT_EQ(set.config, tmp / "gh" / ".config");
  EXPECT_FALSE(set.real);

  ot::test::put_env("OT_GHOSTTY_HOME", {});
  // With the override gone and no isolating variable set, this is a real run, so the config folder
  // now comes from XDG_CONFIG_HOME.
  auto real = gh::ghostty_home();
  EXPECT_EQ(real.home, tmp.path());
  EXPECT_EQ(real.config, tmp / "xdg");
  EXPECT_TRUE(real.real);

  // A data folder of its own moves the Ghostty home inside it, so HOME is no longer used.
  ot::test::put_env("OT_DATA_DIR", (tmp / "data").string());
  auto isolated = gh::ghostty_home();
  EXPECT_EQ(isolated.home, tmp / "data" / "ghostty-home");
  EXPECT_FALSE(isolated.real);
}

}  // namespace
