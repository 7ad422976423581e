// The Ghostty import: the theme.json text of a record byte for byte, the colour rules (light and
// dark, the accent, half-way mixes), the font rules, and whole imports into a real themes folder:
// which records a configuration gives, folder names, re-imports, folders passed over, links
// refused, every failure text, and the written theme loading as one of the person's themes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "ghostty/ghostty_import.hpp"
#include "support/test_support.hpp"
#include "user_themes/themes_folder.hpp"

namespace gh = ot::ghostty;
namespace fs = std::filesystem;
using nlohmann::json;
using ot::test::TempDir;
using ot::test::write_file;
using Strings = std::vector<std::string>;

namespace {

// Ghostty settings are turned into theme.json text, and the results are checked at two levels. The
// first tests build a record straight from text with this helper and look at the theme text and
// warnings it gives. The fixture's tests run whole imports from a temporary Ghostty home into a
// separate themes folder, then check the reply or the error and read the written files back. Runs
// within a test share that themes folder, so what one leaves there decides the folder names of the
// next.
gh::ImportRecord record(const std::string& text, bool from_config = true) {
  gh::ImportRecord r;
  gh::read_ghostty_text(r.colours, text, std::nullopt, 0, false);
  r.name = "My Ghostty";
  r.source = "your Ghostty config (/x/config)";
  r.from_config = from_config;
  return r;
}

// The text opens with a comment line that strict JSON parsing would reject, so parsing starts
// after the first line feed. Without a line feed, npos + 1 wraps to 0 and the whole text is
// parsed.
json theme_json(const std::string& text) {
  return json::parse(text.substr(text.find('\n') + 1));
}

TEST(GhosttyThemeText, WholeFileForADarkRecord) {
  const auto out = gh::ghostty_theme_text(
      record("background = 000000\nforeground = ffffff\nfont-family = Menlo\nfont-size = 13.7"));
  // With no palette set, the terminal colours are xterm's, and several others follow from them.
  // Orange lies half-way between red #cd0000 and yellow #cdcd00: half of 205 is 102.5, written as
  // 67 in hex. The border is a fifth of the way from background to foreground, 51 of 255 or 33 in
  // hex. With no cursor colour given, the cursor takes the foreground and the accent takes the
  // blue. The font size 13.7 comes out as 13.5.
  EXPECT_EQ(
      out.text,
      R"(// Imported from Ghostty by Ombrel Terminal from your Ghostty config (/x/config). Edit freely; importing again replaces this folder.
{
  "format": 1,
  "name": "My Ghostty",
  "dark": true,
  "palette": {
    "bg": "#000000",
    "fg": "#ffffff",
    "sel_bg": "#7f7f7f",
    "second_bg": "#0f0f0f",
    "contrast": "#000000",
    "border": "#333333",
    "accent": "#0000ee",
    "comments": "#7f7f7f",
    "red": "#cd0000",
    "orange": "#cd6700",
    "yellow": "#cdcd00",
    "green": "#00cd00",
    "cyan": "#00cdcd",
    "blue": "#0000ee",
    "purple": "#cd00cd",
    "white_black": "#ffffff",
    "error": "#ff0000"
  },
  "terminal": {
    "background": "#000000",
    "foreground": "#ffffff",
    "cursor": "#ffffff",
    "black": "#000000",
    "red": "#cd0000",
    "green": "#00cd00",
    "yellow": "#cdcd00",
    "blue": "#0000ee",
    "magenta": "#cd00cd",
    "cyan": "#00cdcd",
    "white": "#e5e5e5",
    "brightBlack": "#7f7f7f",
    "brightRed": "#ff0000",
    "brightGreen": "#00ff00",
    "brightYellow": "#ffff00",
    "brightBlue": "#5c5cff",
    "brightMagenta": "#ff00ff",
    "brightCyan": "#00ffff",
    "brightWhite": "#ffffff"
  },
  "font": {
    "family": "Menlo",
    "size": 13.5
  }
}
)");
  EXPECT_EQ(out.warnings,
            Strings{"palette 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 not set; used "
                    "xterm's"});
}

TEST(GhosttyThemeText, LightThemesAccentsAndFonts) {
  auto light = theme_json(
      gh::ghostty_theme_text(record("background = ffffff\nforeground = 000000\npalette = 0=111111"))
          .text);
  EXPECT_EQ(light["dark"], false);
  // A light theme takes this from palette 0, while the dark record above has #ffffff here.
  EXPECT_EQ(light["palette"]["white_black"], "#111111");
  // From white to black that is 255 x 0.92 = 234.6, rounded to 235, which is eb in hex.
  EXPECT_EQ(light["palette"]["contrast"], "#ebebeb");  // 8% towards the foreground

  // The palette's blue is set to a value of its own so that a result of #0000aa shows the cursor
  // colour was turned down as the accent.
  const std::string base = "background = 101010\npalette = 4=#0000aa\n";
  auto accent = [&](const std::string& cursor) {
    return theme_json(gh::ghostty_theme_text(record(base + "cursor-color = " + cursor))
                          .text)["palette"]["accent"];
  };
  EXPECT_EQ(accent("808080"), "#0000aa");  // grey
  // The channels are 160, 160 and 168, so they differ by only 8.
  EXPECT_EQ(accent("a0a0a8"), "#0000aa");  // barely saturated
  EXPECT_EQ(accent("300000"), "#0000aa");  // saturated but as dark as the background
  // Colourful and clearly brighter than the background, so the cursor colour itself becomes the
  // accent.
  EXPECT_EQ(accent("ff8800"), "#ff8800");

  // Gives the font member, or null when there is none, with the warnings that are left.
  auto font_of = [](const std::string& text, bool from_config) {
    auto out = gh::ghostty_theme_text(record("background = 000000\n" + text, from_config));
    auto j = theme_json(out.text);
    // This relies on every text passed in leaving the palette unset, so that the palette warning
    // exists and comes first. Erasing from an empty list would be undefined.
    out.warnings.erase(out.warnings.begin());  // the palette warning
    return std::pair{j.value("font", json()), out.warnings};
  };
  // Family and size are judged apart: a size out of range is dropped with a warning and the family
  // stays. The next case is the reverse.
  EXPECT_EQ(font_of("font-family = Menlo\nfont-size = 40", true),
            (std::pair{json({{"family", "Menlo"}}),
                       Strings{"font-size 40 is outside 8-32; not imported"}}));
  EXPECT_EQ(font_of("font-family = Bad;Name\nfont-size = 12", true),
            (std::pair{json({{"size", 12}}),
                       Strings{"font-family Bad;Name isn't a plain family name; not imported"}}));
  // A record that doesn't come from the configuration gives no font and no warning about it.
  EXPECT_EQ(font_of("font-family = Menlo\nfont-size = 12", false), (std::pair{json(), Strings{}}));
}

class GhosttyImport : public ::testing::Test {
 protected:
  // Nothing is created yet, so the first run finds no configuration. The themes folder lies
  // outside the Ghostty home.
  void SetUp() override { home_ = {tmp_ / "home", tmp_ / "home" / ".config", false}; }
  fs::path ghostty() const { return home_.config / "ghostty"; }
  fs::path themes() const { return tmp_ / "themes"; }
  // Without a theme name the configuration is imported; with one, only that theme.
  auto run(const std::optional<std::string>& theme = std::nullopt) {
    return gh::import_ghostty(home_, themes(), theme);
  }
  Strings folders(const nlohmann::ordered_json& reply) {
    Strings out;
    for (const auto& i : reply["imported"]) out.push_back(i["folder"]);
    return out;
  }

  TempDir tmp_;
  gh::GhosttyHome home_;
};

TEST_F(GhosttyImport, ConfigurationRecords) {
  EXPECT_EQ(run().error(), "no Ghostty config found (~/.config/ghostty/config)");
  write_file(ghostty() / "config", "font-family = Menlo\n");
  // A font alone isn't enough to make a theme.
  EXPECT_EQ(run().error(), "your Ghostty config sets no theme and no colours");

  // The bad second background leaves 202020 in place, so the import succeeds and only warns.
  write_file(ghostty() / "config", "background = 202020\nbackground = nope\nfont-size = 14\n");
  auto mine = run();
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(folders(*mine), Strings{"ghostty-my-ghostty"});
  EXPECT_EQ((*mine)["imported"][0]["id"], "user:ghostty-my-ghostty");
  EXPECT_EQ((*mine)["imported"][0]["name"], "My Ghostty");
  EXPECT_EQ((*mine)["imported"][0]["file"],
            (themes() / "ghostty-my-ghostty" / "theme.json").string());
  // The reader's warnings come before those about the palette, which is why this one is first.
  EXPECT_EQ((*mine)["warnings"][0], "line 2: background = nope isn't a hex colour; skipped");

  // A light and a dark theme, the configuration's colours and font laid over each.
  write_file(ghostty() / "themes" / "A", "background = ffffff\nforeground = 000000\n");
  write_file(ghostty() / "themes" / "B", "background = 000000\npalette = 3=#abcdef\n");
  // The third part, other, has neither prefix and gives no record, so two themes are expected.
  write_file(ghostty() / "config",
             "theme = light:A, dark:B, other\npalette = 1=#010101\nfont-family = Menlo\n");
  auto pair = run();
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(folders(*pair), (Strings{"ghostty-a-light", "ghostty-b-dark"}));
  EXPECT_EQ((*pair)["imported"][1]["name"], "B (dark)");
  auto b = theme_json(ot::test::read_file(themes() / "ghostty-b-dark" / "theme.json"));
  // Palette 1 comes from the configuration and palette 3 from theme B, so the two are merged entry
  // by entry.
  EXPECT_EQ(b["terminal"]["red"], "#010101");
  EXPECT_EQ(b["terminal"]["yellow"], "#abcdef");
  EXPECT_EQ(b["font"], json({{"family", "Menlo"}}));
  EXPECT_EQ(b["name"], "B (dark)");

  // Nothing found: the not-found warning is the error, after the reader's warnings.
  write_file(ghostty() / "config", "palette = q=1\ntheme = Missing\n");
  // All the warnings are joined with semicolons into one error text.
  EXPECT_EQ(run().error(), "line 1: palette = q=1 skipped; theme Missing wasn't found (looked in " +
                               (ghostty() / "themes").string() + ")");
}

TEST_F(GhosttyImport, ThemeByNameAndItsFailures) {
  EXPECT_EQ(run("Nope").error(),
            "no Ghostty theme named Nope (looked in no Ghostty themes folder exists)");
  write_file(ghostty() / "themes" / "Dracula", "background = 282a36\nfont-family = Menlo\n");
  write_file(ghostty() / "themes" / "Plain", "font-family = Menlo\n");
  // The background is valid, but the first line takes the file 20 bytes over 256 KB.
  write_file(ghostty() / "themes" / "Huge", "background = 000000\n" + std::string(262144, '#'));
  // This size must not reach a theme imported by name.
  write_file(ghostty() / "config", "font-size = 20\n");
  EXPECT_EQ(run("Plain").error(), (ghostty() / "themes" / "Plain").string() + " sets no colours");
  EXPECT_EQ(run("Huge").error(), "the theme file can't be read (or is over 256 KB)");

  // White space around the name is dropped before the lookup.
  auto dracula = run("  Dracula ");
  ASSERT_TRUE(dracula) << dracula.error();
  EXPECT_EQ(folders(*dracula), Strings{"ghostty-dracula"});
  const fs::path file = themes() / "ghostty-dracula" / "theme.json";
  // Neither the theme file's own Menlo nor the configuration's size 20 may appear.
  EXPECT_FALSE(theme_json(ot::test::read_file(file)).contains("font"));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask keeps the permission bits and the special bits above them, and drops the file type.
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // Again: the same folder. A hand-made folder of the next name is passed over.
  EXPECT_EQ(folders(*run("Dracula")), Strings{"ghostty-dracula"});
  write_file(ghostty() / "themes" / "X", "background = 000000\n");
  // Two names are taken: ghostty-x by a hand-made theme and ghostty-x-2 by a link to a folder. The
  // import has to go on to ghostty-x-3.
  write_file(themes() / "ghostty-x" / "theme.json", "{}");
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_symlink(tmp_ / "elsewhere", themes() / "ghostty-x-2");
  EXPECT_EQ(folders(*run("X")), Strings{"ghostty-x-3"});
  EXPECT_EQ(ot::test::read_file(themes() / "ghostty-x" / "theme.json"), "{}");
  // An empty target shows that nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));

  // The imports load as the person's themes.
  fs::remove_all(themes() / "ghostty-x");
  fs::remove(themes() / "ghostty-x-2");
  ot::user_themes::UserThemes loaded(themes());
  auto list = ot::user_themes::load_user_themes(loaded);
  EXPECT_EQ(list["themes"].size(), 2u) << list.dump();
  EXPECT_TRUE(list["problems"].empty()) << list.dump();
}

TEST_F(GhosttyImport, LinksAndFullNamesAreRefused) {
  write_file(ghostty() / "themes" / "Y", "background = 000000\n");
  fs::create_directories(tmp_ / "real");
  // Here the themes folder itself is the link, and its target exists, so the refusal isn't about a
  // missing folder.
  fs::create_symlink(tmp_ / "real", themes());
  EXPECT_EQ(run("Y").error(), themes().string() + " is a symbolic link; not writing through it");
  // This removes only the link and not its target, so a real folder can be made in its place.
  fs::remove(themes());
  // The first name has no number and the others run from 2 to 99. The folders are empty, yet they
  // count as taken, so no name is left.
  for (int n = 1; n <= 99; ++n)
    fs::create_directories(themes() / (n == 1 ? "ghostty-y" : "ghostty-y-" + std::to_string(n)));
  EXPECT_EQ(run("Y").error(), "too many themes with that name");
}

}  // namespace
