// The file a terminal's command-log token waits in for its shell: private, new, never reached
// through a link, gone with its handle, and swept at start wherever an earlier run left one.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "terminals/token_file.hpp"

namespace {

namespace fs = std::filesystem;
using ot::terminals::token_folder;
using ot::terminals::TokenFile;
using namespace ot::test;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

TEST(TokenFile, PrivateNewAndGoneWithItsHandle) {
  TempDir data;
  const fs::path folder = token_folder(data.path());
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  // However narrow the umask, the owner can read the file back.
  const mode_t old_mask = ::umask(0277);
  auto made = TokenFile::create(folder, kToken);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  std::optional<TokenFile> first(std::move(*made));
  EXPECT_EQ(first->path().parent_path(), folder);
  EXPECT_EQ(read_file(first->path()), std::string(kToken) + "\n");
  EXPECT_EQ(file_mode(first->path()), 0600u);
  EXPECT_EQ(file_mode(folder), 0700u);
  EXPECT_EQ(first->path().filename().string().find(kToken.substr(0, 8)), std::string::npos);

  {
    auto second = TokenFile::create(folder, kToken);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->path(), first->path());
    const TokenFile moved(std::move(*second));
    // The shell took it already: dropping the handle then has nothing to do.
    fs::remove(moved.path());
  }
  const fs::path path = first->path();
  EXPECT_TRUE(fs::exists(path));
  first.reset();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(TokenFile, ALinkInPlaceOfTheFolderIsRefusedAndNotFollowed) {
  TempDir data;
  const fs::path elsewhere = data / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, token_folder(data.path()));
  const auto made = TokenFile::create(token_folder(data.path()), kToken);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("couldn't write"), std::string::npos) << made.error();
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A missing data folder is made, privately.
  auto fresh = TokenFile::create(token_folder(data / "new" / "data"), kToken);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(file_mode(data / "new" / "data"), 0700u);
}

TEST(TokenFile, TheStartSweepsTheDataFolderAndEverySandboxButFollowsNoLink) {
  TempDir data;
  const fs::path outside = data / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep", "x");
  for (const fs::path& folder : {token_folder(data.path()), token_folder(data / "sandboxes/a")}) {
    fs::create_directories(folder / "sub");
    write_file(folder / "left-1", "t");
    fs::create_symlink(outside / "keep", folder / "left-2");
  }
  fs::create_directories(data / "sandboxes/b");
  fs::create_directory_symlink(outside, token_folder(data / "sandboxes/b"));

  ot::terminals::sweep_token_files(data.path());
  for (const fs::path& folder : {token_folder(data.path()), token_folder(data / "sandboxes/a")}) {
    EXPECT_FALSE(fs::exists(folder / "left-1")) << folder;
    EXPECT_EQ(lstat_mode(folder / "left-2"), 0u) << folder;
    EXPECT_TRUE(fs::is_directory(folder / "sub")) << folder;
  }
  EXPECT_EQ(read_file(outside / "keep"), "x");
  // Nothing to sweep is no trouble either.
  TempDir empty;
  ot::terminals::sweep_token_files(empty / "missing");
}

}  // namespace
