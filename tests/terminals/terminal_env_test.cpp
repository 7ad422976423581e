/*
 * Checks how a terminal's environment is built from the variables the application inherited, the
 * extra ones of the shell launch, and the terminal's own id, window and token. Each test passes a
 * list of NAME=value strings and looks names up in the resulting list. The lookup also fails on a
 * name that occurs twice, so a replaced variable must really be gone and not merely be followed by
 * a newer entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/version.hpp"
#include "terminals/terminal_env.hpp"

namespace {

using ot::terminals::terminal_environment;

// Returns nullopt for a variable that isn't set, which differs from one set to an empty string.
// The "=" belongs to the prefix, so asking for TERM doesn't match TERM_PROGRAM.
std::optional<std::string> value(const std::vector<std::string>& env, const std::string& name) {
  std::optional<std::string> found;
  for (const auto& entry : env) {
    if (entry.starts_with(name + "=")) {
      EXPECT_FALSE(found) << name << " is set twice";
      found = entry.substr(name.size() + 1);
    }
  }
  return found;
}

TEST(TerminalEnvironment, ForeignVariablesGoAndTheTerminalsOwnReplaceInheritedOnes) {
  // Some entries are near misses: VSCODE_GIT shows that the VSCODE_ prefix alone doesn't remove a
  // variable, and KITTYX that the underscore matters for KITTY_ names. TERM and TERM_PROGRAM are
  // inherited with other values, to be replaced below.
  const std::vector<std::string> base = {"PATH=/usr/bin",
                                         "TMUX=/tmp/tmux-0/default,1,0",
                                         "TMUX_PANE=%1",
                                         "VSCODE_INJECTION=1",
                                         "KITTY_WINDOW_ID=3",
                                         "GHOSTTY_RESOURCES_DIR=/x",
                                         "VSCODE_SHELL_INTEGRATION=1",
                                         "VSCODE_GIT=keep",
                                         "STY=1.pts",
                                         "TERM=screen",
                                         "TERM_PROGRAM=tmux",
                                         "KITTYX=keep",
                                         "LC_TERMINAL=iTerm2",
                                         "HOME=/home/p",
                                         std::string("KITTY_\xff=odd")};
  const auto env =
      terminal_environment(base, {{"ZDOTDIR", "/data/shell/zdot"}},
                           {7, "term-2", "0123456789abcdef0123456789abcdef", std::nullopt});
  for (const char* gone :
       {"TMUX", "TMUX_PANE", "VSCODE_INJECTION", "KITTY_WINDOW_ID", "GHOSTTY_RESOURCES_DIR",
        "VSCODE_SHELL_INTEGRATION", "STY", "LC_TERMINAL"}) {
    EXPECT_FALSE(value(env, gone)) << gone;
  }
  // Names that are not valid UTF-8 are never judged.
  EXPECT_NE(std::find(env.begin(), env.end(), std::string("KITTY_\xff=odd")), env.end());
  // LANG isn't in the base list, so its value here is the default that gets filled in.
  const std::pair<const char*, const char*> kept_or_set[] = {
      {"PATH", "/usr/bin"},
      {"VSCODE_GIT", "keep"},
      {"KITTYX", "keep"},
      {"HOME", "/home/p"},
      {"ZDOTDIR", "/data/shell/zdot"},
      {"OMBREL_TERMINAL_ID", "7"},
      {"OMBREL_WINDOW", "term-2"},
      {"OMBREL_CMDLOG_TOKEN", "0123456789abcdef0123456789abcdef"},
      {"TERM", "xterm-256color"},
      {"COLORTERM", "truecolor"},
      {"TERM_PROGRAM", "OmbrelTerminal"},
      {"TERM_PROGRAM_VERSION", ot::core::app_version().data()},
      {"LANG", "en_US.UTF-8"},
  };
  for (const auto& [name, expected] : kept_or_set) EXPECT_EQ(value(env, name), expected) << name;
}

TEST(TerminalEnvironment, TerminfoOfAnotherTerminalGoesAndLangIsKeptOnlyWhenUsable) {
  struct Case {
    std::optional<std::string> terminfo;
    bool terminfo_kept;
    std::optional<std::string> lang;
    std::string lang_seen;
  };
  // Another terminal's name is found anywhere in the TERMINFO path and in any letter case, as
  // KiTTy and WezTerm show. The last path contains kitty but is kept, because it isn't valid
  // UTF-8. LANG gets the default when it is unset, empty or broken, as with the lone lead byte
  // \xc3 that ends the seven-byte string; "C" is usable and stays.
  const Case cases[] = {
      {"/Applications/KiTTy.app/terminfo", false, std::nullopt, "en_US.UTF-8"},
      {"/usr/share/WezTerm/terminfo", false, "", "en_US.UTF-8"},
      {"/opt/ghostty/share", false, std::string("de_DE.\xc3", 7), "en_US.UTF-8"},
      {"/usr/share/terminfo", true, "fr_FR.UTF-8", "fr_FR.UTF-8"},
      {std::string("/kitty\xff"), true, "C", "C"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> base;
    if (c.terminfo) base.push_back("TERMINFO=" + *c.terminfo);
    if (c.lang) base.push_back("LANG=" + *c.lang);
    const auto env = terminal_environment(base, {}, {1, "term-1", "t", std::nullopt});
    // Every row has to give a terminfo, since the failure messages dereference it.
    EXPECT_EQ(value(env, "TERMINFO").has_value(), c.terminfo_kept) << *c.terminfo;
    EXPECT_EQ(value(env, "LANG"), c.lang_seen) << *c.terminfo;
  }
}

// The token travels in the variable, as a file's path, or not at all; what the application
// itself inherited of either never reaches a terminal.
TEST(TerminalEnvironment, TheTokenTravelsOneWayAtMostAndNoInheritedOneGetsThrough) {
  const std::vector<std::string> base = {"OMBREL_CMDLOG_TOKEN=inherited",
                                         "OT_CMDLOG_TOKEN_FILE=/inherited"};
  struct Case {
    std::optional<std::string> token, file;
  };
  // The base list always holds both inherited variables, so the third case, with neither token nor
  // file, proves that they are removed and not just overwritten.
  for (const Case& c : {Case{"t", std::nullopt}, Case{std::nullopt, "/data/cmdlog-tokens/f"},
                        Case{std::nullopt, std::nullopt}}) {
    const auto env = terminal_environment(base, {}, {1, "term-1", c.token, c.file});
    // Comparing optionals checks both directions: the given value has to arrive, and a nullopt
    // demands that the variable is absent.
    EXPECT_EQ(value(env, "OMBREL_CMDLOG_TOKEN"), c.token);
    EXPECT_EQ(value(env, "OT_CMDLOG_TOKEN_FILE"), c.file);
  }
}

}  // namespace
