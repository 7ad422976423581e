// Private folders on a real disk: made 0700 with their missing parents, narrowed when they exist
// wider, and a link planted in their place refused without touching what it points to.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/file_io.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::core::prepare_private_folder;
using ot::test::file_mode;
using ot::test::TempDir;

TEST(PreparePrivateFolder, MakesOrNarrowsTheFolderToTheOwnerAlone) {
  TempDir dir;
  // An open umask must not widen what is made.
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(prepare_private_folder(dir / "data" / "webkit"));
  ::umask(old_umask);
  EXPECT_EQ(file_mode(dir / "data"), 0700u);
  EXPECT_EQ(file_mode(dir / "data" / "webkit"), 0700u);

  for (const unsigned before : {0755u, 0777u, 0711u, 0500u, 0700u}) {
    const fs::path folder = dir / ("existing-" + std::to_string(before));
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), before), 0);
    ot::test::write_file(folder / "kept", "data");
    ASSERT_TRUE(prepare_private_folder(folder)) << before;
    EXPECT_EQ(file_mode(folder), 0700u) << std::oct << before;
    EXPECT_EQ(ot::test::read_file(folder / "kept"), "data") << "the contents stay";
  }
}

TEST(PreparePrivateFolder, RefusesALinkOrAFileInItsPlace) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  fs::create_symlink(elsewhere, dir / "webkit");
  auto linked = prepare_private_folder(dir / "webkit");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            "couldn't use the folder " + (dir / "webkit").string() + ": it is a symbolic link");
  EXPECT_EQ(file_mode(elsewhere), 0755u) << "the link's target is left alone";

  ot::test::write_file(dir / "plain", "x");
  auto file = prepare_private_folder(dir / "plain");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "couldn't create the folder " + (dir / "plain").string() + ": " +
                              ot::core::describe_errno(ENOTDIR));
  EXPECT_EQ(ot::test::read_file(dir / "plain"), "x");
}

}  // namespace
