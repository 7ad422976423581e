// zsh and the person's own ZDOTDIR: none, one the application had (OT_USER_ZDOTDIR), and one
// that their ~/.zshenv sets. Each time their own files run, history stays in their folder, the
// integration still reports commands, and ZDOTDIR ends as it would have been without it.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cmdlog/cmdlog_test_support.hpp"
#include "core/random.hpp"
#include "shell_integration/shell_integration.hpp"
#include "shell_session.hpp"

namespace {

namespace fs = std::filesystem;
using ot::test::LogFixture;
using ot::test::read_file;
using ot::test::ShellOptions;
using ot::test::ShellSession;
using ot::test::write_file;

// Each start-up file of a folder notes that it ran.
void person_files(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  // Each file appends to one zsh array, so the report shows the order of the files and would show
  // one that ran twice. No .zshenv is made here; a test that needs one writes its own.
  write_file(folder / ".zprofile", "ot_ran+=(" + name + ":zprofile)\n");
  // $ZDOTDIR is expanded while .zshrc runs, so HISTFILE records the value at that moment, even if
  // the variable is changed or unset later.
  write_file(folder / ".zshrc",
             "ot_ran+=(" + name + ":zshrc)\nHISTFILE=\"$ZDOTDIR/.zsh_history\"\n");
  write_file(folder / ".zlogin", "ot_ran+=(" + name + ":zlogin)\n");
}

// What one zsh session showed: the line its report command printed, and whether that command
// reached the log.
struct Result {
  std::string facts;
  bool logged = false;
};

// Runs one interactive session against home and returns what it reported. The integration files go
// under the fixture's own folder, apart from the person's files; app_zdotdir stands for the
// ZDOTDIR the application had, with nullopt for none.
Result start_zsh(const fs::path& home, std::optional<std::string> app_zdotdir) {
  LogFixture f(true);
  auto paths = ot::shell_integration::write_shell_integration(f.tmp() / "data");
  EXPECT_TRUE(paths);
  ShellOptions options{"/usr/bin/zsh", home, *paths, ot::core::random_token(), app_zdotdir, {}, {}};
  ShellSession s(options, f.shared(), 1);
  EXPECT_TRUE(s.wait_ready()) << s.output();
  // The `-unset` form without a colon prints "unset" only for a variable that is really unset; one
  // set to an empty string would print nothing, so the two can be told apart. The j flag joins the
  // array with commas.
  const std::string report =
      "print -r -- \"ran=${(j:,:)ot_ran} Z=${ZDOTDIR-unset} H=$HISTFILE "
      "U=${OT_USER_ZDOTDIR-unset}\" > ~/facts.txt";
  EXPECT_TRUE(s.run_line(report));
  Result r;
  r.facts = read_file(home / "facts.txt");
  // The row must hold the whole report line exactly, quotes and redirection included; other rows
  // don't matter.
  for (const auto& row : f.rows()) r.logged = r.logged || row.command == report;
  return r;
}

TEST(ZshZdotdir, WithoutOneTheHomeFilesRunAndZdotdirEndsUnset) {
  // The holder only lends a temporary folder that outlives the session; start_zsh makes a separate
  // fixture for the log.
  LogFixture holder;
  const fs::path home = holder.tmp() / "home";
  person_files(home, "home");
  const Result r = start_zsh(home, std::nullopt);
  // ZDOTDIR has to name home while .zshrc runs, or H would be just "/.zsh_history", and yet be
  // unset by the time of the report.
  EXPECT_EQ(r.facts, "ran=home:zprofile,home:zshrc,home:zlogin Z=unset H=" + home.string() +
                         "/.zsh_history U=unset\n");
  EXPECT_TRUE(r.logged);
}

TEST(ZshZdotdir, TheApplicationsZdotdirIsWhereTheFilesComeFrom) {
  LogFixture holder;
  const fs::path home = holder.tmp() / "home";
  // The home files are decoys: if zsh read them, "home:" entries would appear in the list.
  person_files(home, "home");
  person_files(home / "zconf", "zconf");
  const Result r = start_zsh(home, (home / "zconf").string());
  const std::string zconf = (home / "zconf").string();
  EXPECT_EQ(r.facts, "ran=zconf:zprofile,zconf:zshrc,zconf:zlogin Z=" + zconf + " H=" + zconf +
                         "/.zsh_history U=unset\n");
  EXPECT_TRUE(r.logged);
}

TEST(ZshZdotdir, AZdotdirSetByTheirZshenvIsHonoured) {
  LogFixture holder;
  const fs::path home = holder.tmp() / "home";
  person_files(home, "home");
  person_files(home / "zconf2", "zconf2");
  // Only the home folder has a .zshenv, and it moves ZDOTDIR partway through start-up, so the
  // three later files must come from zconf2 and the new value must last to the prompt.
  write_file(home / ".zshenv", "ZDOTDIR=\"$HOME/zconf2\"\n");
  const Result r = start_zsh(home, std::nullopt);
  const std::string zconf = (home / "zconf2").string();
  EXPECT_EQ(r.facts, "ran=zconf2:zprofile,zconf2:zshrc,zconf2:zlogin Z=" + zconf + " H=" + zconf +
                         "/.zsh_history U=unset\n");
  EXPECT_TRUE(r.logged);
}

}  // namespace
