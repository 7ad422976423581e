// Writing the integration files: where they go, their texts and modes, replacement of older
// files, and the first failure stopping the rest.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "shell_integration/integration_scripts.hpp"
#include "shell_integration/shell_integration.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::shell_integration::integration_paths;
using ot::shell_integration::integration_scripts;
using ot::shell_integration::write_shell_integration;
using ot::test::file_mode;
using ot::test::read_file;
using ot::test::TempDir;
using ot::test::write_file;

// The umask is cleared first so that the modes seen are the ones the writer chose, not ones the
// process trimmed.
TEST(WriteShellIntegration, WritesEveryFileWithItsTextAndAtMostMode0644) {
  TempDir tmp;
  ::umask(0);
  // Neither "a" nor "data" exists yet, so the writer has to make the missing parent folders too.
  const fs::path data = tmp / "a" / "data";
  auto paths = write_shell_integration(data);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, integration_paths(data / "shell"));
  EXPECT_EQ(paths->zdot, data / "shell" / "zdot");
  EXPECT_EQ(paths->bash, data / "shell" / "ombrel.bash");
  EXPECT_EQ(paths->fish, data / "shell" / "ombrel.fish");

  const auto& scripts = integration_scripts();
  const std::pair<fs::path, std::string_view> files[] = {
      {paths->zdot / ".zshenv", scripts.zshenv},
      {paths->zdot / ".zprofile", scripts.zprofile},
      {paths->zdot / ".zshrc", scripts.zshrc},
      {paths->zdot / ".zlogin", scripts.zlogin},
      {paths->bash, scripts.bash},
      {paths->fish, scripts.fish}};
  // The mode check also catches a missing file: read_file answers an empty string for one, while
  // file_mode fails the test when stat does.
  for (const auto& [path, text] : files) {
    EXPECT_EQ(read_file(path), text) << path;
    EXPECT_EQ(file_mode(path), 0644u) << path;
  }
  // 0022 picks the write bits of group and others: 0755 leaves 0 and passes, 0775 leaves 0020 and
  // fails.
  for (const fs::path& folder : {data, data / "shell", paths->zdot}) {
    EXPECT_EQ(file_mode(folder) & 0022u, 0u) << folder;
  }
  // Only the six files: no temporary file is left behind.
  std::size_t count = 0;
  // The walk goes into zdot as well, and folders add 0: four files there plus the bash and fish
  // ones make six.
  for (const auto& entry : fs::recursive_directory_iterator(data / "shell")) {
    count += entry.is_regular_file();
  }
  EXPECT_EQ(count, 6u);
  // The embedded texts are the repository's script files.
  EXPECT_NE(scripts.bash.find("__ot_post"), std::string_view::npos);
  // The order inside this text matters: ZDOTDIR is saved in __ot_z before it is pointed at the
  // person's folder, whose .zshenv is then sourced.
  EXPECT_NE(scripts.zshenv.find("__ot_z=\"$ZDOTDIR\"; ZDOTDIR=\"${OT_USER_ZDOTDIR:-$HOME}\"; [[ -r "
                                "\"$ZDOTDIR/.zshenv\" ]] && source \"$ZDOTDIR/.zshenv\";"),
            std::string_view::npos);
}

TEST(WriteShellIntegration, ReplacesOlderFilesWhole) {
  TempDir tmp;
  const fs::path shell = tmp / "shell";
  fs::create_directories(shell / "zdot");
  // The old content is long so that overwriting without truncation would leave a tail of '#'
  // behind a shorter script.
  write_file(shell / "ombrel.bash", std::string(100000, '#'));
  fs::permissions(shell / "ombrel.bash", fs::perms::all);
  ASSERT_TRUE(write_shell_integration(tmp.path()));
  EXPECT_EQ(read_file(shell / "ombrel.bash"), integration_scripts().bash);
  // 0133 covers every execute bit and the write bits of group and others. The old 0777 would leave
  // 0133, so keeping the old file's mode fails; 0644 passes, as does a stricter 0600, since the
  // umask is not cleared here.
  EXPECT_EQ(file_mode(shell / "ombrel.bash") & 0133u, 0u);
}

TEST(WriteShellIntegration, StopsAtTheFirstFailure) {
  TempDir tmp;
  // A regular file named "shell" means that the folder can't be made at all.
  write_file(tmp / "shell", "a file where the folder should be");
  EXPECT_FALSE(write_shell_integration(tmp.path()));

  TempDir other;
  fs::create_directories(other / "shell" / "ombrel.bash");  // a folder in the file's place
  EXPECT_FALSE(write_shell_integration(other.path()));
  // Together these two checks pin the order: the zsh files are written before the bash one fails,
  // and the fish one is never reached.
  EXPECT_TRUE(fs::exists(other / "shell" / "zdot" / ".zlogin"));
  EXPECT_FALSE(fs::exists(other / "shell" / "ombrel.fish"));
}

}  // namespace
