// The command-line import as a real process with no display: the usage (writing nothing), a
// successful import printed as indented JSON, a re-import, a theme file's path, and a failure on
// standard error with exit code 1.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "ghostty/ghostty_commands.hpp"
#include "support/run_program.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using ot::test::TempDir;

namespace {

using Exit = ot::test::ProgramExit;

// Each test starts the application binary as a child process and compares its exit code, standard
// output and standard error, mostly with exact text. The fixture gives every test a new temporary
// folder holding one Ghostty theme, and environment variables point the child at that folder. A
// test may run the child several times, and each run sees the themes folder as the earlier ones
// left it, so the order of runs matters.
class GhosttyCli : public ::testing::Test {
 protected:
  // No Ghostty config is written, only a theme file, so a run without arguments has nothing to
  // import.
  void SetUp() override {
    fs::create_directories(tmp_ / "gh" / ".config" / "ghostty" / "themes");
    ot::test::write_file(tmp_ / "gh" / ".config" / "ghostty" / "themes" / "Dracula",
                         "background = 282a36\nforeground = f8f8f2\n");
  }

  // The child's environment is built whole: no DISPLAY, its own home and folders.
  Exit run(std::vector<std::string> args) {
    // The fixed part goes in front, so run({"Dracula"}) starts the binary with --import-ghostty
    // Dracula.
    args.insert(args.begin(), {OT_APP_BINARY, "--import-ghostty"});
    return ot::test::run_program(
        std::move(args),
        {"HOME=" + (tmp_ / "home").string(), "OT_GHOSTTY_HOME=" + (tmp_ / "gh").string(),
         "OT_THEMES_DIR=" + (tmp_ / "themes").string(), "PATH=/usr/bin:/bin"},
        tmp_.path(), std::chrono::seconds(20));
  }

  TempDir tmp_;
};

TEST_F(GhosttyCli, HelpPrintsTheUsageAndWritesNothing) {
  // The second case puts -h after a theme that exists, so help has to win over an import that
  // would succeed.
  for (auto args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"Dracula", "-h"}}) {
    const Exit help = run(args);
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, ot::ghostty::kImportUsage);
    // The line above compares the output with the program's own constant; the fixed length also
    // catches a change to that constant.
    EXPECT_EQ(help.out.size(), 227u);
    EXPECT_EQ(help.err, "");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "themes"));
}

TEST_F(GhosttyCli, ImportsPrintsAndReimports) {
  // The second argument has no effect: the run with Dracula alone must print the same text.
  const Exit first = run({"Dracula", "ignored"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const fs::path file = tmp_ / "themes" / "ghostty-dracula" / "theme.json";
  // The palette warning is expected because the fixture's theme sets only a background and a
  // foreground.
  const std::string expected =
      "{\n  \"imported\": [\n    {\n      \"file\": \"" + file.string() +
      "\",\n      \"folder\": \"ghostty-dracula\",\n      \"id\": "
      "\"user:ghostty-dracula\",\n      \"name\": \"Dracula\"\n    }\n  ],\n"
      "  \"warnings\": [\n    \"palette 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, "
      "11, 12, 13, 14, 15 not set; used xterm's\"\n  ]\n}\n";
  EXPECT_EQ(first.out, expected);
  EXPECT_TRUE(ot::test::read_file(file).starts_with("// Imported from Ghostty by Ombrel Terminal"));
  EXPECT_EQ(run({"Dracula"}).out, expected);
  // One entry after two imports shows that the second reused the folder instead of adding
  // ghostty-dracula-2.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "themes"), fs::directory_iterator()), 1);

  // Only the command line takes a path.
  const fs::path path = tmp_ / "gh" / ".config" / "ghostty" / "themes" / "Dracula";
  const Exit by_path = run({path.string()});
  ASSERT_EQ(by_path.code, 0) << by_path.err;
  EXPECT_NE(by_path.out.find("\"folder\": \"ghostty-dracula\""), std::string::npos);
}

TEST_F(GhosttyCli, HandMadeFoldersAndLinkedThemesFolders) {
  std::filesystem::create_directories(tmp_ / "themes" / "ghostty-dracula");
  // This theme.json stands for one made by hand, so the import must take the next name and leave
  // its text alone.
  ot::test::write_file(tmp_ / "themes" / "ghostty-dracula" / "theme.json", "{}");
  const Exit passed = run({"Dracula"});
  ASSERT_EQ(passed.code, 0) << passed.err;
  EXPECT_NE(passed.out.find("\"folder\": \"ghostty-dracula-2\""), std::string::npos);
  EXPECT_EQ(ot::test::read_file(tmp_ / "themes" / "ghostty-dracula" / "theme.json"), "{}");

  // The link leads to the same folder that just took an import, so the link alone causes the
  // refusal.
  fs::rename(tmp_ / "themes", tmp_ / "real-themes");
  fs::create_symlink(tmp_ / "real-themes", tmp_ / "themes");
  const Exit linked = run({"Dracula"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_EQ(linked.err, "ombrel-terminal: " + (tmp_ / "themes").string() +
                            " is a symbolic link; not writing through it\n");
}

TEST_F(GhosttyCli, FailuresGoToStandardError) {
  const Exit none = run({});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "ombrel-terminal: no Ghostty config found (~/.config/ghostty/config)\n");
  const Exit missing = run({"Nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "ombrel-terminal: no Ghostty theme named Nope (looked in " +
                             (tmp_ / "gh" / ".config" / "ghostty" / "themes").string() + ")\n");
}

}  // namespace
