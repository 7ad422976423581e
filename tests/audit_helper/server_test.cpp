// The status line, the detail filter and the earlier install's clean-up, without a socket.
#include "audit-helper/server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audit-helper/daemon.hpp"
#include "support/test_support.hpp"

namespace ot::audit_helper {
namespace {

TEST(StatusLine, KeysInByteOrderAndTheCounter) {
  DaemonState state;
  state.served_uid = 501;
  state.registry = ClientRegistry::create();
  state.files_dropped = 7;
  // The registry and the counter must be set before this call, which hands the registry the line
  // that last_status returns.
  state.set_component(Component::kFiles, "unsupported", "none here");
  const std::string line = state.registry->last_status();
  std::vector<std::string> keys;
  const auto value = nlohmann::json::parse(line);
  std::size_t at = 0;
  // The parsed object iterates its keys sorted, whatever order the text had, so each key is
  // searched for in the raw line from the previous hit on. A key written out of order lies before
  // that point and isn't found.
  for (const auto& [key, v] : value.items()) {
    const auto found = line.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"eslogger", "eslogger_detail", "files", "files_detail",
                                            "files_dropped", "pktap", "pktap_detail", "security",
                                            "security_detail", "t", "ts", "uid", "v"}));
  EXPECT_EQ(value["files"], "unsupported");
  EXPECT_EQ(value["files_detail"], "none here");
  EXPECT_EQ(value["files_dropped"], 7);
  EXPECT_EQ(value["v"], 7);
  EXPECT_EQ(line.find(' '), line.find("none here") + 4);  // compact: the detail's own space only
}

TEST(SanitizeDetail, DropsControlsAndKeepsTwoHundred) {
  // Controls vanish with no space in their place; U+0085 is one too, and both its UTF-8 bytes must
  // go.
  EXPECT_EQ(sanitize_detail("first\nsecond\tthird\x7f\xc2\x85!"), "firstsecondthird!");
  std::string long_text;
  // 500 characters make 1000 bytes, so a limit counted in bytes would leave 200 of them, not 400.
  for (int i = 0; i < 500; ++i) long_text += "\xc3\xa9";
  const auto cut = sanitize_detail(long_text);
  EXPECT_EQ(cut.size(), 400u);  // 200 two-byte characters
}

TEST(HelperOptions, LingerAndRepeatedOptions) {
  // A number above 600 is capped, while anything but plain digits, a sign included, gives the
  // default 5. The long run of nines overflows 64 bits and also yields 5, not the cap. The last of
  // repeated options wins.
  struct Case {
    std::vector<std::string> args;
    std::uint64_t linger;
  } cases[] = {{{"--linger", "9999"}, 600},
               {{"--linger", "x"}, 5},
               {{"--linger", "-1"}, 5},
               {{"--linger", "+3"}, 5},
               {{"--linger", "0"}, 0},
               {{"--linger", ""}, 5},
               {{"--linger", "99999999999999999999999"}, 5},
               {{}, 5},
               {{"--linger", "7", "--linger", "8"}, 8}};
  for (const auto& c : cases) {
    auto o = parse_options(c.args);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->linger_seconds, c.linger) << (c.args.empty() ? "" : c.args.back());
  }
  // An unreadable later --uid clears the 5 before it, and --sock takes the next word as its value
  // even when it looks like an option.
  auto o = parse_options({"--uid", "5", "--uid", "x", "--sock", "--version"});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->uid);
  EXPECT_EQ(o->sock, "--version");
  EXPECT_FALSE(o->version);
}

TEST(LegacyInstall, OnlyFilesAndLinksAreCleared) {
  test::TempDir dir;
  HelperParams params;
  params.legacy_root = dir.path();
  params.launchctl = (dir / "launchctl").string();
  params.launchctl_pause = std::chrono::milliseconds(0);
  // Appends its arguments to a file: no file means it never ran, and a second call would add a
  // second line.
  test::write_file(dir / "launchctl",
                   "#!/bin/sh\necho \"$@\" >> '" + (dir / "ran").string() + "'\n");
  std::filesystem::permissions(dir / "launchctl", std::filesystem::perms::owner_all);
  const auto tools = dir / "Library/PrivilegedHelperTools";
  std::filesystem::create_directories(tools / "Ombrel Terminal Auditor");  // a folder: left alone
  EXPECT_TRUE(remove_legacy_install(params).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

  std::filesystem::create_directories(dir / "Library/LaunchDaemons");
  test::write_file(dir / "Library/LaunchDaemons/com.vantrel.ombrelterminal.audit-helper.plist", "");
  // The link's target doesn't exist, so a check that follows links would miss it.
  std::filesystem::create_symlink("/nonexistent",
                                  tools / "com.vantrel.ombrelterminal.audit-helper");
  const auto removed = remove_legacy_install(params);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].filename(), "com.vantrel.ombrelterminal.audit-helper.plist");
  EXPECT_EQ(removed[1].filename(), "com.vantrel.ombrelterminal.audit-helper");
  // One call covers both removed files, and the earlier pass added none.
  EXPECT_EQ(test::read_file(dir / "ran"),
            "bootout system/com.vantrel.ombrelterminal.audit-helper\n");
  EXPECT_TRUE(std::filesystem::is_directory(tools / "Ombrel Terminal Auditor"));
}

}  // namespace
}  // namespace ot::audit_helper
