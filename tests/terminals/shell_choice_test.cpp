/*
 * Checks how a terminal's shell is chosen and started: reading the list of shells, telling the
 * kind from the path, falling back to a login shell, judging whether a path can be started, and
 * building arguments and variables for each kind. Up to the launch table, the tests hand in every
 * fact as an argument, so the shells installed on the machine don't matter. The ConfiguredShell
 * tests set SHELL for the whole process, capture stderr and need a startable /usr/bin/fish and
 * /usr/bin/bash.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings.hpp"
#include "support/test_support.hpp"
#include "terminals/shell_choice.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ot::terminals;
using ot::test::TempDir;

TEST(EtcShells, KeepsAbsoluteTrimmedLinesInOrderWithDuplicates) {
  // "bin/sh" is dropped because it is relative. The second /bin/zsh stays, since duplicates are
  // removed later, by available_shells.
  EXPECT_EQ(parse_etc_shells("# comment\n/bin/zsh\n  /usr/bin/fish \t\r\nbin/sh\n\n/bin/zsh"),
            (std::vector<std::string>{"/bin/zsh", "/usr/bin/fish", "/bin/zsh"}));
}

TEST(ShellKind, FromTheFileNameWithoutLeadingDashes) {
  // A login shell's argv[0] starts with a dash, as in "-zsh". The whole file name has to match:
  // zsh5 is Other, not Zsh.
  const std::pair<const char*, ShellKind> cases[] = {
      {"/bin/zsh", ShellKind::Zsh},   {"-zsh", ShellKind::Zsh},
      {"/x/--bash", ShellKind::Bash}, {"/opt/homebrew/bin/fish", ShellKind::Fish},
      {"/bin/sh", ShellKind::Other},  {"/bin/zsh5", ShellKind::Other},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(shell_kind(path), kind) << path;
  EXPECT_EQ(shell_kind_json(ShellKind::Other), "other");
}

TEST(LoginShell, ShellVariableThenUserDatabaseThenZshOrSh) {
  struct Case {
    LoginFacts facts;
    std::string expected;
  };
  // A candidate counts only if it is an absolute path in valid UTF-8; otherwise the next source is
  // asked. So "zsh" gives way to the database's /bin/bash, while "nologin" and the \xff path end
  // at the last resort, which the third field decides: /bin/zsh when true, /bin/sh when false.
  const Case cases[] = {
      {{"/usr/bin/fish", "/bin/bash", true}, "/usr/bin/fish"},
      {{std::nullopt, "/bin/bash", true}, "/bin/bash"},
      {{"", "/bin/bash", true}, "/bin/bash"},
      {{"zsh", "/bin/bash", true}, "/bin/bash"},
      {{std::string("/bin/\xff"), std::nullopt, true}, "/bin/zsh"},
      {{std::nullopt, "", false}, "/bin/sh"},
      {{std::nullopt, "nologin", true}, "/bin/zsh"},
  };
  for (const Case& c : cases) EXPECT_EQ(login_shell_from(c.facts), c.expected);
}

class ShellUsable : public ::testing::Test {
 protected:
  // "bin" plays the standard folder and "other" a place that counts only through the list. The
  // folder "listed-folder" is there because directories normally carry execute bits too, so a
  // check of those bits alone would let it pass.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "other");
    make_exec(dir_ / "bin" / "fish");
    make_exec(dir_ / "bin" / "tclsh");
    make_exec(dir_ / "other" / "zsh");
    ot::test::write_file(dir_ / "bin" / "bash", "");  // no execute bit
    fs::create_directories(dir_ / "listed-folder");
    fs::create_symlink(dir_ / "bin" / "fish", dir_ / "bin" / "zsh");
  }
  void make_exec(const fs::path& p) {
    ot::test::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string at(const std::string& rel) { return (dir_ / rel).string(); }
  bool usable(const std::string& path) {
    const std::vector<std::string> listed = {at("other/zsh"), at("listed-folder"), at("bin/tclsh")};
    const std::string folder = at("bin");
    // The view points into `folder`, which therefore has to be a named string: at() returns a
    // temporary that would be gone before the call.
    const std::string_view folders[] = {folder};
    return shell_usable_in(path, listed, folders);
  }
  TempDir dir_;
};

TEST_F(ShellUsable, ListedOrAKnownNameInAStandardFolderAndExecutable) {
  EXPECT_TRUE(usable(at("other/zsh")));  // listed, outside the standard folders
  EXPECT_TRUE(usable(at("bin/fish")));   // a known name in a standard folder
  EXPECT_TRUE(usable(at("bin/zsh")));    // a link to an executable file counts as that file
  EXPECT_TRUE(usable(at("bin/tclsh")));  // not a known name, but listed
  EXPECT_FALSE(usable(at("bin/bash")));  // no execute bit
  EXPECT_FALSE(usable(at("listed-folder")));
  // This path and the next both resolve to bin/fish, which is accepted above, so it is the "." or
  // ".." in the spelling that rules them out.
  EXPECT_FALSE(usable(at("bin/../bin/fish")));
  EXPECT_FALSE(usable(at("bin/./fish")));
  EXPECT_FALSE(usable(at("bin/missing")));
  EXPECT_FALSE(usable("bin/fish"));
  EXPECT_FALSE(usable(at("bin/fi\tsh")));
  EXPECT_FALSE(usable(at("bin/fi\u0085sh")));
  EXPECT_FALSE(usable("/" + std::string(1024, 'a')));
}

TEST_F(ShellUsable, AvailableListsEachUsableShellOnceAtItsFirstPlace) {
  const std::string folder = at("bin");
  // Listed shells come first in list order, then known names found in the folders. The repeated
  // other/zsh and the folder's own bin/fish add nothing new, and bin/bash can't be executed.
  // bin/zsh still appears although it links to bin/fish, because entries are compared by path and
  // not by target. bin/tclsh is missing: here it isn't listed, and its name isn't a known one.
  const std::vector<std::string> listed = {at("other/zsh"), at("bin/fish"), at("other/zsh"),
                                           at("bin/bash")};
  const std::string_view folders[] = {folder};
  EXPECT_EQ(available_shells(listed, folders),
            (std::vector<std::string>{at("other/zsh"), at("bin/fish"), at("bin/zsh")}));
}

TEST(IntegrationLaunch, ArgumentsAndVariablesByKind) {
  // The fish path holds a quote and a backslash on purpose: it is placed inside a single-quoted
  // fish string, where both need a backslash in front.
  const IntegrationPaths paths{"/d/shell/zdot", "/d/shell/ombrel.bash",
                               "/d/it's\\here/ombrel.fish"};
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string shell;
    std::optional<IntegrationPaths> paths;
    std::optional<fs::path> history;
    std::optional<std::string> app_zdotdir;
    std::vector<std::string> args;
    Env env;
    bool integrated;
  };
  // The zsh rows show that the application's own ZDOTDIR is handed on as OT_USER_ZDOTDIR, but not
  // when a history file is given. Bash gets -i instead of -l because it reads --rcfile only as an
  // interactive shell that isn't a login shell. An Other shell, or any kind without integration
  // paths, falls back to plain -l with no variables, even if a history file or a ZDOTDIR was
  // supplied.
  const Case cases[] = {
      {"/bin/zsh",
       paths,
       std::nullopt,
       "/home/p/.zsh",
       {"-l"},
       {{"OT_USER_ZDOTDIR", "/home/p/.zsh"}, {"ZDOTDIR", "/d/shell/zdot"}},
       true},
      {"/bin/zsh", paths, std::nullopt, std::nullopt, {"-l"}, {{"ZDOTDIR", "/d/shell/zdot"}}, true},
      {"/bin/zsh",
       paths,
       "/s/bash_history",
       "/home/p/.zsh",
       {"-l"},
       {{"ZDOTDIR", "/d/shell/zdot"}},
       true},
      {"/usr/bin/bash",
       paths,
       std::nullopt,
       std::nullopt,
       {"--rcfile", "/d/shell/ombrel.bash", "-i"},
       {},
       true},
      {"/usr/bin/bash",
       paths,
       "/s/bash_history",
       std::nullopt,
       {"--rcfile", "/d/shell/ombrel.bash", "-i"},
       {{"OT_SANDBOX_HISTFILE", "/s/bash_history"}},
       true},
      {"/usr/bin/fish",
       paths,
       std::nullopt,
       std::nullopt,
       {"-l", "-C", "source '/d/it\\'s\\\\here/ombrel.fish'"},
       {},
       true},
      {"/bin/sh", paths, "/s/bash_history", std::nullopt, {"-l"}, {}, false},
      {"/usr/bin/bash", std::nullopt, std::nullopt, "/z", {"-l"}, {}, false},
  };
  for (const Case& c : cases) {
    const ShellLaunch launch = integration_launch(c.shell, c.paths, c.history, c.app_zdotdir);
    // Both comparisons are between vectors, so the order of arguments and variables counts too.
    EXPECT_EQ(launch.args, c.args) << c.shell;
    EXPECT_EQ(launch.env, c.env) << c.shell;
    EXPECT_EQ(launch.integrated, c.integrated) << c.shell;
  }
}

TEST(ConfiguredShell, AnUnusableOptionFallsBackToTheLoginShellWithOneLine) {
  TempDir dir;
  const fs::path noexec = dir / "zsh";
  // Written without an execute bit, the file has a known shell's name but can't be started.
  ot::test::write_file(noexec, "");
  ot::test::put_env("SHELL", "/usr/bin/bash");
  ot::settings::Settings settings(std::nullopt, {{"shell", noexec.string()}});
  // The capture has to begin before the first call that may warn; finish() then returns what was
  // written.
  ot::test::StderrCapture capture(dir / "stderr");
  EXPECT_EQ(configured_shell(&settings), "/usr/bin/bash");
  EXPECT_EQ(capture.finish(), "shell \"" + noexec.string() +
                                  "\" (Options \u203a Terminals \u203a Shell) can't be started; "
                                  "using the login shell\n");
  // Quotes and backslashes in the path are escaped, so the quoted name in the message stays
  // unambiguous. The function returns no line break; the caller's output has one.
  EXPECT_EQ(unusable_shell_warning("a\"b\\c"),
            "shell \"a\\\"b\\\\c\" (Options \u203a Terminals \u203a Shell) can't be started; "
            "using the login shell");

  // An empty option or missing settings mean that no shell was chosen, so both lead to the login
  // shell taken from SHELL.
  ot::settings::Settings usable(std::nullopt, {{"shell", "/usr/bin/fish"}});
  ot::settings::Settings empty(std::nullopt, {{"shell", ""}});
  EXPECT_EQ(configured_shell(&usable), "/usr/bin/fish");
  EXPECT_EQ(configured_shell(&empty), "/usr/bin/bash");
  EXPECT_EQ(configured_shell(nullptr), "/usr/bin/bash");
}

// Asked for every terminal and every look at the Options panel, the warning is said once per
// value the option takes: again for another unusable value, and again once it was usable between.
TEST(ConfiguredShell, TheWarningIsSaidOncePerUnusableValue) {
  TempDir dir;
  const fs::path first = dir / "zsh";
  const fs::path second = dir / "bash";
  ot::test::write_file(first, "");
  ot::test::write_file(second, "");
  ot::test::put_env("SHELL", "/usr/bin/bash");
  ot::settings::Settings bad(std::nullopt, {{"shell", first.string()}});
  ot::settings::Settings other(std::nullopt, {{"shell", second.string()}});
  ot::settings::Settings usable(std::nullopt, {{"shell", "/usr/bin/fish"}});
  ot::test::StderrCapture capture(dir / "stderr");
  // Traced through: the first bad warns and the next two are silent, other warns once, usable
  // prints nothing but clears the memory, and the last bad warns again. That makes three lines
  // from seven calls.
  for (const auto* settings : {&bad, &bad, &bad, &other, &other, &usable, &bad}) {
    EXPECT_NE(configured_shell(settings), "");
  }
  EXPECT_EQ(capture.finish(), unusable_shell_warning(first.string()) + "\n" +
                                  unusable_shell_warning(second.string()) + "\n" +
                                  unusable_shell_warning(first.string()) + "\n");
}

}  // namespace
