// A sandbox's start on real folders: the checks in their order and texts, the scratch folder's
// name and content, links planted in it, and the starting-folder test.
#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox/prepare_sandbox.hpp"
#include "sandbox/scratch_files.hpp"
#include "shell_integration/integration_scripts.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::sandbox::prepare_sandbox;
using ot::sandbox::SandboxSpec;
using ot::test::read_file;
using ot::test::write_file;

// GoogleTest builds a new fixture for each test, so the folders under tmp_ start empty and no
// scratch folder carries over from one test to another.
class PrepareSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(data());
  }
  fs::path home() const { return tmp_ / "home"; }
  fs::path data() const { return tmp_ / "data"; }
  // The data folder is passed for the API folder as well, which is the plain case; the last test
  // passes a separate one.
  ot::sandbox::PrepareInputs inputs() const {
    return {home(), data(), data(), std::nullopt, {"/private/var/run/x.sock"}};
  }
  std::expected<ot::sandbox::PreparedSandbox, std::string> prepare(SandboxSpec spec) {
    return prepare_sandbox(spec, inputs());
  }
  ot::test::TempDir tmp_;
};

TEST(ScratchName, KeepsLettersDigitsAndHyphens) {
  // Characters outside the kept set are dropped, not replaced, so "../../x" can't climb out of the
  // sandboxes folder. An id with nothing left becomes "default". Dropping comes before the cut to
  // 48: 50 dots and "ab" give "ab", whereas cutting first would leave only dots and give
  // "default".
  const std::pair<std::string, std::string> cases[] = {
      {"", "default"},
      {"../../x", "x"},
      {"\xce\xb1_/.", "default"},
      {"Box-1 2", "Box-12"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {std::string(50, '.') + "ab", "ab"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(ot::sandbox::scratch_name(id), name) << id;
}

TEST_F(PrepareSandbox, RefusalsInTheirOrderWithThePathAsGiven) {
  fs::create_directories(tmp_ / "real");
  // A link to the root, to show that the whole-disk check looks at the resolved path and not at
  // the text.
  fs::create_symlink("/", tmp_ / "to-root");
  const std::string real = (tmp_ / "real").string();
  struct Case {
    SandboxSpec spec;
    std::string error;
  };
  // The first case is wrong in two ways, and the kind is reported, so it is checked before the
  // shares. The bytes \x7f and \xc2\x9f are control characters, the second in UTF-8. In the
  // missing-folder case the good first share doesn't end the checks, and the message keeps the
  // "/../" as it was given.
  const Case cases[] = {
      {{.kind = "vm", .shares = {{"a/b"}}}, "unsupported sandbox kind: vm"},
      {{.kind = "light", .shares = {{""}}}, "invalid folder: "},
      {{.kind = "light", .shares = {{"a/b"}}}, "invalid folder: a/b"},
      {{.kind = "light", .shares = {{"/a\x7f"}}}, "invalid folder: /a\x7f"},
      {{.kind = "light", .shares = {{"/a\xc2\x9f"}}}, "invalid folder: /a\xc2\x9f"},
      {{.kind = "light", .shares = {{real}, {real + "/../nope"}}},
       "folder not found: " + real + "/../nope"},
      {{.kind = "light", .shares = {{"/"}}}, "sharing the whole disk isn't allowed; pick folders"},
      {{.kind = "light", .shares = {{(tmp_ / "to-root").string() + "/"}}},
       "sharing the whole disk isn't allowed; pick folders"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prepare(c.spec), std::unexpected(c.error)) << c.error;
  }
  // A refused share leaves the scratch folder made, and nothing in it.
  EXPECT_TRUE(fs::is_directory(data() / "sandboxes/default"));
  EXPECT_TRUE(fs::is_empty(data() / "sandboxes/default"));

  auto no_home = prepare_sandbox({.kind = "light"}, {tmp_ / "gone", data(), data(), {}, {}});
  EXPECT_EQ(no_home, std::unexpected(std::string("home folder not found")));
  write_file(tmp_ / "file", "");
  // A regular file stands where the data folder should be, so the scratch folder can't be made.
  // Only the start of the message is compared, as the rest is the reason for the failure.
  auto bad_data = prepare_sandbox({.kind = "light"}, {home(), tmp_ / "file", data(), {}, {}});
  ASSERT_FALSE(bad_data);
  EXPECT_TRUE(bad_data.error().starts_with("scratch folder: ")) << bad_data.error();
}

TEST_F(PrepareSandbox, OnlyTheFirst64SharesAreLookedAt) {
  fs::create_directories(tmp_ / "s");
  SandboxSpec spec{.kind = "light"};
  // The same folder 64 times is accepted: repeated shares are no error.
  for (int i = 0; i < 64; ++i) spec.shares.push_back({(tmp_ / "s").string(), false});
  // The 65th share would be refused if it were looked at, so a successful start shows that it was
  // skipped.
  spec.shares.push_back({"/", true});
  auto prepared = prepare(spec);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->profile.find("(subpath \"/\")"), std::string::npos);
}

TEST_F(PrepareSandbox, WritesTheScratchFolderFromCanonicalPaths) {
  // The home and the share are both given through this link, and the share also ends in a slash;
  // the profile must name the real folders without either.
  fs::create_symlink(home(), tmp_ / "home-link");
  fs::create_directories(home() / "work");
  auto prepared = prepare_sandbox(
      {.kind = "light", .id = "../box", .shares = {{(tmp_ / "home-link/work/").string(), true}}},
      {tmp_ / "home-link", data(), data(), std::nullopt, {}});
  ASSERT_TRUE(prepared) << prepared.error();
  // The temporary folder may itself lie behind a link, as /tmp does on macOS, so the expected
  // paths are resolved too.
  const fs::path canonical_home = fs::canonical(home());
  const fs::path scratch = fs::canonical(data()) / "sandboxes/box";
  EXPECT_EQ(prepared->scratch, scratch);
  // The indent and the line end pin the share to a filter line of its own.
  EXPECT_NE(prepared->profile.find("  (subpath \"" + (canonical_home / "work").string() + "\")\n"),
            std::string::npos);
  // The filter is expected although this home has no .ssh folder.
  EXPECT_NE(prepared->profile.find("(subpath \"" + (canonical_home / ".ssh").string() + "\")"),
            std::string::npos);

  const auto& scripts = ot::shell_integration::integration_scripts();
  // In .zshrc the order of lines matters: the user's own file is sourced first, so the history
  // path and the prompt mark set after it win over the user's settings.
  const std::pair<fs::path, std::string> files[] = {
      {scratch / "zdot/.zshenv",
       "[[ -r \"$HOME/.zshenv\" ]] && source \"$HOME/.zshenv\" 2>/dev/null\n"},
      {scratch / "zdot/.zprofile",
       "[[ -r \"$HOME/.zprofile\" ]] && source \"$HOME/.zprofile\" 2>/dev/null\n"},
      {scratch / "zdot/.zshrc",
       "[[ -r \"$HOME/.zshrc\" ]] && source \"$HOME/.zshrc\" 2>/dev/null\nHISTFILE=\"" +
           scratch.string() + "/history\"\nPROMPT=\"%F{yellow}%B[sandbox]%b%f $PROMPT\"\n" +
           std::string(scripts.zshrc_hooks)},
      {scratch / "zdot/.zlogin",
       "[[ -r \"$HOME/.zlogin\" ]] && source \"$HOME/.zlogin\" 2>/dev/null\n"},
      {scratch / "shell/ombrel.bash", std::string(scripts.bash)},
      {scratch / "shell/ombrel.fish", std::string(scripts.fish)},
  };
  for (const auto& [path, text] : files) {
    EXPECT_EQ(read_file(path), text) << path;
    EXPECT_EQ(ot::test::file_mode(path), 0644u) << path;
  }
  // The hooks are the normal .zshrc's tail: one text, not a copy.
  EXPECT_TRUE(std::string_view(scripts.zshrc).ends_with(scripts.zshrc_hooks));
  EXPECT_TRUE(scripts.zshrc_hooks.starts_with("\n# "));

  // Every start rewrites the six files and keeps the histories.
  write_file(scratch / "history", "kept\n");
  write_file(scratch / "zdot/.zshrc", "changed by the sandbox\n");
  // The id "box" leads to the same folder as "../box" did, so this is a second start of the same
  // sandbox.
  ASSERT_TRUE(prepare({.kind = "light", .id = "box"}));
  EXPECT_EQ(read_file(scratch / "history"), "kept\n");
  EXPECT_EQ(read_file(scratch / "zdot/.zshrc"), files[2].second);
}

TEST_F(PrepareSandbox, LinksPlantedInTheScratchFolderAreRemovedNeverFollowed) {
  ASSERT_TRUE(prepare({.kind = "light"}));
  const fs::path scratch = data() / "sandboxes/default";
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "victim", "mine\n");

  // Two kinds of link are planted: a folder link in place of zdot, which would send four files
  // elsewhere, and a file link in place of one script, which would overwrite its target.
  fs::remove_all(scratch / "zdot");
  fs::create_directory_symlink(outside, scratch / "zdot");
  fs::remove(scratch / "shell/ombrel.bash");
  fs::create_symlink(outside / "victim", scratch / "shell/ombrel.bash");
  ASSERT_TRUE(prepare({.kind = "light"}));
  // lstat describes the entry itself; a plain stat would follow a link that was left in place and
  // report its target instead.
  EXPECT_TRUE(S_ISDIR(ot::test::lstat_mode(scratch / "zdot")));
  EXPECT_TRUE(S_ISREG(ot::test::lstat_mode(scratch / "shell/ombrel.bash")));
  EXPECT_EQ(read_file(outside / "victim"), "mine\n");
  // The victim is still the only entry, so nothing was written through the folder link either.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // A folder where a file goes can't be replaced: the start is refused with the system's text.
  fs::remove(scratch / "zdot/.zshrc");
  fs::create_directory(scratch / "zdot/.zshrc");
  EXPECT_EQ(prepare({.kind = "light"}), std::unexpected(std::string("File exists")));
}

TEST_F(PrepareSandbox, HiddenHomeStartsOnlyInTheScratchFolderSharesOrOutside) {
  fs::create_directories(home() / "work/app/src");
  fs::create_directories(home() / "other");
  fs::create_directories(tmp_ / "elsewhere");
  SandboxSpec spec{.kind = "light",
                   .home = "pick",
                   .hide_rest = true,
                   .shares = {{(home() / "work/app").string(), false}}};
  auto prepared = prepare(spec);
  ASSERT_TRUE(prepared) << prepared.error();
  // The parent of a share stays refused: sharing work/app opens that folder and what lies below
  // it, not work. The last entry is outside the home, which hide_rest doesn't cover.
  const std::pair<fs::path, bool> cases[] = {
      {home(), false},
      {home() / "work", false},
      {home() / "other", false},
      {home() / "missing", false},
      {home() / "work/app", true},
      {home() / "work/app/src", true},
      {prepared->scratch, true},
      {tmp_ / "elsewhere", true},
  };
  for (const auto& [folder, allowed] : cases) {
    EXPECT_EQ(prepared->allows_folder(folder), allowed) << folder;
  }
  // With the rest of the home visible, other becomes a valid start, but a folder that doesn't
  // exist is still refused.
  spec.hide_rest = false;
  auto open_home = prepare(spec);
  ASSERT_TRUE(open_home);
  EXPECT_TRUE(open_home->allows_folder(home() / "other"));
  EXPECT_FALSE(open_home->allows_folder(home() / "missing"));
}

TEST_F(PrepareSandbox, ApiFolderApartFromTheDataFolderIsHiddenToo) {
  fs::create_directories(tmp_ / "api");
  auto apart = prepare_sandbox({.kind = "light"}, {home(), data(), tmp_ / "api", {}, {}});
  ASSERT_TRUE(apart);
  const std::string api = fs::canonical(tmp_ / "api").string();
  EXPECT_NE(apart->profile.find("(deny file-read* file-write* (subpath \"" + api + "\"))\n"),
            std::string::npos);
  // The added "." spells the data folder differently. The two must be compared as resolved paths,
  // or the same folder would count as a separate API folder.
  auto same = prepare_sandbox({.kind = "light"}, {home(), data(), data() / ".", {}, {}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->profile.find(api), std::string::npos);
  // The data folder's own rule must remain when no separate API rule is written.
  EXPECT_EQ(same->profile.find("(deny file-read* file-write* (subpath \"" +
                               fs::canonical(data()).string() + "\"))\n") != std::string::npos,
            true);
}

}  // namespace
