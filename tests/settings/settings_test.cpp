/*
 * Pins down what a Settings store promises: which pairs it takes, the exact bytes and mode of the
 * file it writes, and what its readers get back. A successful settings_set changes memory and
 * replaces the whole file by way of a temporary name, while a refused pair or a failed write
 * leaves both as they were. The tests therefore keep comparing settings_all with the parsed file,
 * at the end even after several threads have stored at once. Stores are built directly with a path
 * and starting pairs, so loading plays no part here.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_file.hpp"
#include "settings/option_rules.hpp"
#include "settings/settings.hpp"
#include "settings/settings_load.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ot::settings::Settings;
using ot::settings::settings_all;
using ot::settings::settings_get;
using ot::settings::settings_get_str;
using ot::settings::settings_set;
using ot::test::file_mode;
using ot::test::read_file;
using ot::test::TempDir;
using ot::test::write_file;

TEST(SettingsFile, SortedTwoSpaceIndentAndNoFinalLineBreak) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  Settings settings(file);
  ASSERT_TRUE(settings_set(settings, "scrollback", 5000));
  EXPECT_EQ(read_file(file), "{\n  \"scrollback\": 5000\n}");

  // The store itself takes this key; it is options_set_in that refuses it. The record is given
  // with version first, and the expected text has at first, so nested objects are sorted too.
  ASSERT_TRUE(settings_set(settings, "terms_accepted", {{"version", "2026-12-04"}, {"at", 17}}));
  ASSERT_TRUE(settings_set(settings, "font_family", "\xE3\x83\x92 Mono"));
  ASSERT_TRUE(settings_set(settings, "audit_collector", "helper"));
  ASSERT_TRUE(settings_set(settings, "line_height", json::parse("1.18")));
  ASSERT_TRUE(settings_set(settings, "font_size", json::parse("12.5")));
  ASSERT_TRUE(settings_set(settings, "restore_contents", false));
  ASSERT_TRUE(settings_set(settings, "scrollback", 6000));  // replaces, stays in place
  // The keys come out sorted although they were stored in another order. The non-ASCII letter is
  // written as its raw UTF-8 bytes, not as an escape, and 1.18, which has no exact binary form,
  // must print with the digits it was parsed from.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"audit_collector\": \"helper\",\n"
            "  \"font_family\": \"\xE3\x83\x92 Mono\",\n"
            "  \"font_size\": 12.5,\n"
            "  \"line_height\": 1.18,\n"
            "  \"restore_contents\": false,\n"
            "  \"scrollback\": 6000,\n"
            "  \"terms_accepted\": {\n"
            "    \"at\": 17,\n"
            "    \"version\": \"2026-12-04\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::parse(read_file(file)), settings_all(settings));
  // The temporary file must not outlive a successful store.
  EXPECT_FALSE(fs::exists(ot::core::json_tmp_path(file)));
  EXPECT_EQ(ot::settings::render_settings(json::object()), "{}");
}

// Whatever the umask, and over a file that was wider before.
TEST(SettingsFile, ModeIsExactly0600) {
  // The mode given at creation can't be enough for all three masks: under 0277, a file created
  // with 0600 would end up as 0400, which its owner can't write.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    ::umask(mask);
    TempDir dir;
    // The folder "sub" doesn't exist yet, so the first store also has to create the parent.
    const fs::path file = dir / "sub" / "settings.json";
    Settings settings(file);
    ASSERT_TRUE(settings_set(settings, "update_auto", true));
    EXPECT_EQ(file_mode(file), 0600u) << "umask " << mask;
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(settings_set(settings, "update_auto", false));
    EXPECT_EQ(file_mode(file), 0600u) << "umask " << mask;
    EXPECT_EQ(read_file(file), "{\n  \"update_auto\": false\n}");
  }
}

TEST(SettingsStore, RefusedPairsChangeNothing) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  Settings settings(file, {{"scrollback", 5000}});
  const std::pair<std::string, json> refused[] = {
      {"scrollback", 999},       {"scrollback", json::parse("5000.5")},
      {"scrollback", "6000"},    {"colour", "red"},
      {"font_bold_weight", 650}, {"shell", "bin/zsh"},
  };
  for (const auto& [key, value] : refused) {
    auto stored = settings_set(settings, key, value);
    ASSERT_FALSE(stored) << key;
    EXPECT_EQ(stored.error(), "invalid option " + key);
  }
  EXPECT_EQ(settings_all(settings), json({{"scrollback", 5000}}));
  // The starting pairs live in memory only: neither building the store nor a refused set creates
  // the file.
  EXPECT_FALSE(fs::exists(file));
}

TEST(SettingsStore, ReadsCopiesOut) {
  Settings settings(std::nullopt, {{"shell", "/bin/fish"}, {"scrollback", 1000}, {"colour", 1}});
  EXPECT_EQ(settings_all(settings), json({{"scrollback", 1000}, {"shell", "/bin/fish"}}))
      << "pairs the rules refuse never get in";
  EXPECT_EQ(settings_get(settings, "scrollback"), json(1000));
  EXPECT_EQ(settings_get(settings, "font_size"), std::nullopt);
  EXPECT_EQ(settings_get_str(settings, "shell"), "/bin/fish");
  // A number isn't turned into text. The answer is the same as for the absent key on the next
  // line, so a caller of settings_get_str can't tell a wrong type from a missing option.
  EXPECT_EQ(settings_get_str(settings, "scrollback"), std::nullopt);
  EXPECT_EQ(settings_get_str(settings, "audit_collector"), std::nullopt);
}

// settings_path can return nullopt, as in a self-test without a data folder, so a store without a
// path must still take changes and answer from memory.
TEST(SettingsStore, WithoutAPathNothingIsWritten) {
  TempDir dir;
  Settings settings(std::nullopt);
  ASSERT_TRUE(settings_set(settings, "font_size", 14));
  EXPECT_EQ(settings_get(settings, "font_size"), json(14));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A failed write leaves memory as the file is, so what the page reads back matches what the next
// start will find, and the error the page shows is the whole story.
TEST(SettingsStore, FailedWriteKeepsMemoryAndFileAsTheyWere) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& dir, const fs::path& file);
    const char* file_name;
  };
  // Each case stops the write at a different stage: making the parent folder, opening the
  // temporary file, and renaming it over the target.
  const Case cases[] = {
      {"parent is a regular file",
       [](const fs::path& dir, const fs::path&) { write_file(dir / "plain", "x"); },
       "plain/settings.json"},
      {"temporary name is a folder",
       [](const fs::path&, const fs::path& file) {
         write_file(file, "{\n  \"scrollback\": 5000\n}");
         // The child makes the folder non-empty, so a plain remove of the temporary name can't
         // clear the way.
         fs::create_directories(ot::core::json_tmp_path(file) / "inside");
       },
       "settings.json"},
      {"target is a folder",
       [](const fs::path&, const fs::path& file) { fs::create_directories(file / "inside"); },
       "settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / c.file_name;
    c.arrange(dir.path(), file);
    // Just the temporary name case has a regular file to compare afterwards. In the other two this
    // stays empty and the last check is skipped.
    const std::string before = fs::is_regular_file(file) ? read_file(file) : "";
    Settings settings(file, {{"scrollback", 5000}});

    auto changed = settings_set(settings, "scrollback", 6000);
    ASSERT_FALSE(changed);
    EXPECT_FALSE(changed.error().empty());
    auto added = settings_set(settings, "font_size", 13);
    ASSERT_FALSE(added);
    // Two kinds of undoing are covered: the replaced scrollback has to be 5000 again, and the
    // added font_size has to be absent, not null.
    EXPECT_EQ(settings_all(settings), json({{"scrollback", 5000}}));
    if (!before.empty()) {
      EXPECT_EQ(read_file(file), before);
    }
  }
}

TEST(SettingsStore, ConcurrentStoresLeaveTheFileEqualToMemory) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  Settings settings(file);
  constexpr int kRounds = 40;
  // Each writer has a key of its own, so an update lost to another writer's store shows; all
  // of them also store one shared key.
  const std::vector<std::pair<std::string, json (*)(int)>> own = {
      {"scrollback", [](int i) { return json(1000 + i); }},
      {"recent_expire_days", [](int i) { return json(i); }},
      {"update_seen_version", [](int i) { return json("1.0." + std::to_string(i)); }},
      {"font_size", [](int i) { return json(8 + (i % 24) / 2.0); }},
  };
  // Set to the full count before any thread starts, so the reading loop can't take writers that
  // haven't begun for writers that are done.
  std::atomic<int> writers_left{static_cast<int>(own.size())};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < own.size(); ++w) {
    // w is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        if (!settings_set(settings, own[w].first, own[w].second(i))) ++failures;
        // The value tells writer and round apart: writer 2 in round 5 stores 2005.
        if (!settings_set(settings, "update_last_check", static_cast<int>(w) * 1000 + i)) {
          ++failures;
        }
      }
      --writers_left;
    });
  }
  // Every read of the file while they run must be a whole object of valid pairs.
  int reads = 0, bad = 0;
  // The second condition asks for at least one read even when the writers finish before the loop
  // begins.
  while (writers_left > 0 || reads == 0) {
    auto text = ot::core::read_text_file(file, ot::settings::kMaxSettingsFileBytes);
    if (!text || !*text) {
      // Without this exit the loop would spin forever if every store failed and no file ever
      // appeared. Before that point a missing file is normal, so it counts neither as a read nor
      // as bad.
      if (writers_left == 0) break;
      continue;
    }
    // With exceptions turned off, half-written text gives a discarded value, which isn't an object
    // and so counts as bad.
    const json value = json::parse(**text, nullptr, false);
    bool whole = value.is_object();
    if (whole) {
      for (const auto& [key, v] : value.items()) whole &= ot::settings::option_rule_ok(key, v);
    }
    bad += !whole;
    ++reads;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad, 0) << "out of " << reads << " reads";
  const json all = settings_all(settings);
  // This holds only if files are written in the same order as memory changes; otherwise an older
  // snapshot could land last.
  EXPECT_EQ(json::parse(read_file(file)), all);
  // The last round is 39, so scrollback must be 1039 and font_size 8 + 15 / 2.0 = 15.5. A smaller
  // value or a missing key would mean another writer's store had overwritten the update.
  for (const auto& [key, value_of] : own) EXPECT_EQ(all[key], value_of(kRounds - 1)) << key;
  // Which writer stored last is open, but the final store is some writer's own last one, so the
  // remainder is 39 in each case.
  EXPECT_EQ(all["update_last_check"].get<int>() % 1000, kRounds - 1);
}

}  // namespace
