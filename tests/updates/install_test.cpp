// Installing a package over an application folder: the folder swapped whole, modes kept, the old
// tree kept beside until the relaunch settles it; every refused package ("..", absolute, links
// out, no program, another folder's name, an unwritable parent, a failed check of the unpacked
// copy) leaving the folder exactly as it was; and the relaunch, kept copy and all.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "package_maker.hpp"
#include "platform/app_install.hpp"
#include "support/test_support.hpp"
#include "update_fixture.hpp"
#include "updates/updates_state.hpp"

namespace {

namespace fs = std::filesystem;
using Entry = ot::test::PackageEntry;
using Kind = Entry::Kind;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_ / "Ombrel";
    fs::create_directories(app_ / "lib");
    ot::test::write_file(app_ / "ombrel", "old program");
    fs::permissions(app_ / "ombrel", fs::perms(0755));
    ot::test::write_file(app_ / "lib" / "data", "old data");
  }
  // Only the application folder is left beside it.
  void expect_no_leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Ombrel"});
  }
  void expect_untouched() {
    EXPECT_EQ(ot::test::read_file(app_ / "ombrel"), "old program");
    EXPECT_EQ(ot::test::read_file(app_ / "lib" / "data"), "old data");
    expect_no_leftovers();
  }
  ot::test::TempDir dir_;
  fs::path app_;
};

TEST_F(Install, SwapsTheFolderWholeAndKeepsModes) {
  const std::string package = ot::test::make_package({
      {Kind::Folder, "Ombrel", "", 0755},
      {Kind::File, "Ombrel/ombrel", "new program", 0755},
      {Kind::Folder, "Ombrel/share", "", 0755},
      {Kind::File, "Ombrel/share/readme", "hello", 0600},
      {Kind::Symlink, "Ombrel/share/link", "../ombrel", 0777},
      {Kind::Hardlink, "Ombrel/share/copy", "Ombrel/share/readme", 0600},
  });
  fs::path checked;
  auto done = ot::platform::install_app_archive(package, app_, "ombrel", [&](const fs::path& f) {
    checked = f;
    return std::expected<void, std::string>();
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(ot::test::read_file(app_ / "ombrel"), "new program");
  // The check saw the unpacked copy, which now holds the old tree until the relaunch.
  EXPECT_EQ(checked.parent_path(), dir_.path());
  EXPECT_EQ(ot::test::read_file(checked / "ombrel"), "old program");
  ot::platform::drop_kept_copy();
  EXPECT_EQ(ot::test::read_file(app_ / "share" / "copy"), "hello");
  EXPECT_EQ(fs::read_symlink(app_ / "share" / "link"), "../ombrel");
  EXPECT_FALSE(fs::exists(app_ / "lib"));  // the old tree is gone, not merged
  EXPECT_EQ(fs::status(app_ / "share" / "readme").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(app_ / "ombrel").permissions() & fs::perms::all, fs::perms(0755));
  expect_no_leftovers();
}

TEST_F(Install, RefusedPackagesLeaveTheFolderAsItWas) {
  const Entry program{Kind::File, "Ombrel/ombrel", "new", 0755};
  struct Case {
    const char* why;
    std::vector<Entry> entries;
    const char* error;
  } cases[] = {
      {"dot-dot", {program, {Kind::File, "Ombrel/../evil", "x"}}, "\"..\""},
      {"absolute", {program, {Kind::File, "/tmp/ot-evil", "x"}}, "absolute"},
      {"link out", {program, {Kind::Symlink, "Ombrel/out", "../../etc"}}, "link out"},
      {"absolute link", {program, {Kind::Symlink, "Ombrel/out", "/etc"}}, "link out"},
      {"through a link",
       {program, {Kind::Symlink, "Ombrel/sub", "."}, {Kind::File, "Ombrel/sub/x", "x"}},
       ""},
      {"hard link out", {program, {Kind::Hardlink, "Ombrel/h", "../etc/passwd"}}, "\"..\""},
      {"another folder", {{Kind::File, "Other/ombrel", "new", 0755}}, "outside Ombrel"},
      {"two folders", {program, {Kind::File, "Second/x", "x"}}, "outside Ombrel"},
      {"no program", {{Kind::File, "Ombrel/other", "x", 0755}}, "no program"},
      {"not executable", {{Kind::File, "Ombrel/ombrel", "x", 0644}}, "no program"},
  };
  for (const auto& c : cases) {
    auto done =
        ot::platform::install_app_archive(ot::test::make_package(c.entries), app_, "ombrel");
    ASSERT_FALSE(done) << c.why;
    EXPECT_NE(done.error().find(c.error), std::string::npos) << c.why << ": " << done.error();
    expect_untouched();
  }
  EXPECT_FALSE(fs::exists("/tmp/ot-evil"));
  auto garbage = ot::platform::install_app_archive("not a package", app_, "ombrel");
  EXPECT_FALSE(garbage);
  expect_untouched();
  auto unchecked = ot::platform::install_app_archive(
      ot::test::make_package({program}), app_, "ombrel", [](const fs::path&) {
        return std::expected<void, std::string>(std::unexpected("not whole"));
      });
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error(), "not whole");
  expect_untouched();
}

TEST_F(Install, AnUnwritableParentRefusesBeforeWriting) {
  if (::geteuid() == 0) {
    // root writes anywhere; a parent that doesn't exist stands in for one it can't write.
    auto done = ot::platform::install_app_archive(
        ot::test::make_package({{Kind::File, "Ombrel/ombrel", "new", 0755}}),
        dir_ / "missing" / "Ombrel", "ombrel");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("couldn't make a folder beside"), std::string::npos);
    expect_untouched();
    return;
  }
  fs::permissions(dir_.path(), fs::perms(0555));
  auto done = ot::platform::install_app_archive(
      ot::test::make_package({{Kind::File, "Ombrel/ombrel", "new", 0755}}), app_, "ombrel");
  fs::permissions(dir_.path(), fs::perms(0755));
  ASSERT_FALSE(done);
  expect_untouched();
}

}  // namespace

namespace {

// Run by the case below inside a mount namespace where OT_TEST_READ_ONLY_EXE lies on a read-only
// bind mount; on its own it has nothing to look at.
TEST(BlockedReason, ReadOnlyMountInsideNamespace) {
  const char* exe = ::getenv("OT_TEST_READ_ONLY_EXE");
  if (!exe) GTEST_SKIP() << "runs inside the namespace of the next case";
  EXPECT_TRUE(ot::platform::executable_on_read_only_mount(exe));
  ot::updates::UpdaterConfig config;
  config.executable = exe;
  ot::updates::Updates updates(config);
  // An install beside it can't write its staging folder, and leaves the folder as it was.
  const fs::path app = fs::path(exe).parent_path() / "App";
  auto done = ot::platform::install_app_archive(
      ot::test::make_package({{Kind::File, "App/ombrel", "new", 0755}}), app, "ombrel");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("couldn't make a folder beside"), std::string::npos) << done.error();
  EXPECT_EQ(ot::test::read_file(app / "ombrel"), "old");
  EXPECT_EQ(ot::updates::update_blocked_reason(updates),
            "Ombrel Terminal can't update itself here: its folder is on a read-only file system. "
            "Install the Debian package, or move the folder somewhere you can write, to get "
            "updates.");
}

TEST(BlockedReason, ReadOnlyMountGivesTheCopyText) {
  ot::test::TempDir dir;
  ot::test::write_file(dir / "ombrel", "program");
  fs::create_directories(dir / "App");
  ot::test::write_file(dir / "App" / "ombrel", "old");
  ot::updates::UpdaterConfig config;
  config.executable = dir / "ombrel";
  EXPECT_EQ(ot::updates::update_blocked_reason(ot::updates::Updates(config)), std::nullopt);
  if (ot::test::run_quiet("unshare -rm true") != 0) GTEST_SKIP() << "no user namespaces here";
  const std::string folder = dir.path().string();
  const std::string command =
      "unshare -rm sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
      "OT_TEST_READ_ONLY_EXE=\"$0/ombrel\" \"$1\" "
      "--gtest_filter=BlockedReason.ReadOnlyMountInside*' '" +
      folder + "' '" + fs::read_symlink("/proc/self/exe").string() + "'";
  EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0);
}

}  // namespace

namespace {

// What an install left beside the folder "App": staging folders and kept copies.
std::string kept_copies(const fs::path& folder) {
  std::string names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().find(".App.") != std::string::npos) {
      names += e.path().filename().string() + " ";
    }
  }
  return names;
}

// The old probe in the folder "App" beside the host's files, offered a package whose probe
// program is new_program, run to its end with its standard error in said: the shell's status.
int run_old_probe(ot::test::UpdateHost& host, const std::string& new_program,
                  const fs::path& marker, const fs::path& said) {
  const fs::path app = host.folder() / "App";
  fs::create_directories(app);
  fs::copy_file(OT_PROBE_OLD, app / "ot-update-probe");
  const std::string package = ot::test::make_package(
      {{Kind::Folder, "App", "", 0755}, {Kind::File, "App/ot-update-probe", new_program, 0755}});
  host.put_feed("latest.json", "0.1.6", "pkg.tar.gz",
                host.put_signed("pkg.tar.gz", package, "0.1.6"));
  const std::string command = "cd / && OT_PROBE_MARKER='" + marker.string() +
                              "' OT_TEST_UPDATE_FEED='" + host.url("latest.json") +
                              "' OT_TEST_UPDATE_PUBKEY='" + host.public_key() +
                              "' OT_TEST_UPDATE_CA='" + host.ca_file() + "' timeout 60 '" +
                              (app / "ot-update-probe").string() + "' 2>'" + said.string() + "'";
  return std::system(command.c_str());
}

// 0.1.5 in an application folder of its own finds 0.1.6 on the loopback host, installs it and
// execs into it; the new image writes its version too.
TEST(Relaunch, AnOldProbeBecomesTheNewOne) {
  ot::test::UpdateHost host;
  const std::string new_program = ot::test::read_file(OT_PROBE_NEW);
  const fs::path marker = host.folder() / "marker";
  EXPECT_EQ(run_old_probe(host, new_program, marker, host.folder() / "said"), 0);
  EXPECT_EQ(ot::test::read_file(marker), "0.1.5\n0.1.6\n");
  EXPECT_EQ(ot::test::read_file(host.folder() / "App" / "ot-update-probe"), new_program);
  // The new image said it started, so its watch removes the old copy.
  EXPECT_TRUE(ot::test::poll_until(std::chrono::seconds(30), [&] {
    return kept_copies(host.folder()).empty();
  })) << kept_copies(host.folder());
}

// A new version that answers --version but ends before it has started: its watch puts the old
// folder back and starts the old version again, which finds the marker written and stays.
TEST(Relaunch, ANewVersionThatCantStartGivesWayToTheOldOne) {
  ot::test::UpdateHost host;
  const fs::path app = host.folder() / "App";
  const std::string old_program = ot::test::read_file(OT_PROBE_OLD);
  const fs::path marker = host.folder() / "marker";
  const fs::path said = host.folder() / "said";
  const int status = run_old_probe(
      host,
      "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'ot-update-probe 0.1.6'; exit 0; }\nexit 3\n",
      marker, said);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(ot::test::poll_until(std::chrono::seconds(30), [&] {
    return ot::test::read_file(marker) == "0.1.5\n0.1.5\n";
  })) << ot::test::read_file(marker);
  EXPECT_EQ(ot::test::read_file(app / "ot-update-probe"), old_program);
  EXPECT_TRUE(ot::test::poll_until(std::chrono::seconds(30), [&] {
    return kept_copies(host.folder()).empty();
  })) << kept_copies(host.folder());
  EXPECT_NE(ot::test::read_file(said).find(
                "ot-update-probe: the new version didn't start, so the one before it runs again"),
            std::string::npos)
      << ot::test::read_file(said);
}

}  // namespace
