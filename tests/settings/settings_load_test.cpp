#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/settings.hpp"
#include "settings/settings_load.hpp"
#include "support/test_support.hpp"
#include "terms/terms_flag.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ot::settings::load_settings;
using ot::settings::settings_all;
using ot::settings::settings_path;
using ot::settings::settings_set;
using ot::test::put_env;
using ot::test::read_file;
using ot::test::StderrCapture;
using ot::test::TempDir;
using ot::test::write_file;

std::vector<fs::path> copies_of(const fs::path& file) {
  std::vector<fs::path> found;
  const std::string prefix = file.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".bak")) found.push_back(entry.path());
  }
  return found;
}

// Runs in a process of its own (one per test case), so it may change the environment.
TEST(SettingsPath, OverrideSelfTestAndDataFolder) {
  struct Row {
    const char* name;
    std::optional<std::string> settings_file, data_dir, smoke;
    std::optional<fs::path> expected;
  };
  const Row rows[] = {
      {"override", "/x/my.json", "/d", std::nullopt, fs::path("/x/my.json")},
      {"override in self-test", "/x/my.json", std::nullopt, "", fs::path("/x/my.json")},
      {"empty override", "", "/d", std::nullopt, fs::path("/d/settings.json")},
      {"data folder", std::nullopt, "/d", std::nullopt, fs::path("/d/settings.json")},
      {"self-test with data folder", std::nullopt, "/d", "main", fs::path("/d/settings.json")},
      {"self-test", std::nullopt, std::nullopt, "", std::nullopt},
      {"self-test, empty data folder", "", "", "idle", std::nullopt},
      {"not UTF-8 override", "/x/\xFF.json", std::nullopt, "", std::nullopt},
      {"default", std::nullopt, std::nullopt, std::nullopt,
       fs::path("/xdg/com.vantrel.ombrelterminal/settings.json")},
  };
  put_env("XDG_DATA_HOME", "/xdg");
  for (const auto& row : rows) {
    put_env("OT_SETTINGS_FILE", row.settings_file);
    put_env("OT_DATA_DIR", row.data_dir);
    put_env("OT_SMOKE", row.smoke);
    EXPECT_EQ(settings_path(), row.expected) << row.name;
  }
}

TEST(SettingsRead, WhatTheStoreStartsWith) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // none: no file
    json expected;
    bool copied;
  };
  const Row rows[] = {
      {"missing", std::nullopt, json::object(), false},
      {"empty", "", json::object(), false},
      {"white space", " \n\t", json::object(), false},
      {"valid",
       R"({"shell": "/bin/zsh", "update_auto": false})",
       {{"shell", "/bin/zsh"}, {"update_auto", false}},
       false},
      {"invalid pairs dropped",
       R"({"scrollback": 10, "shell": "/bin/zsh", "colour": "red"})",
       {{"shell", "/bin/zsh"}},
       false},
      {"bad terms records dropped",
       R"({"terms_accepted": {"version": "2026-12-04", "at": 5, "by": 1}, "font_size": 13})",
       {{"font_size", 13}},
       false},
      {"terms record kept",
       R"({"terms_accepted": {"version": "2026-12-04", "at": 5}})",
       {{"terms_accepted", {{"version", "2026-12-04"}, {"at", 5}}}},
       false},
      {"later duplicate wins",
       R"({"scrollback": 10, "scrollback": 5000})",
       {{"scrollback", 5000}},
       false},
      {"later invalid duplicate drops the key", R"({"scrollback": 5000, "scrollback": 10})",
       json::object(), false},
      {"array", "[1, 2]", json::object(), true},
      {"string", "\"text\"", json::object(), true},
      {"null", "null", json::object(), true},
      {"broken JSON", R"({"scrollback": )", json::object(), true},
      {"trailing garbage", R"({"scrollback": 5000} x)", json::object(), true},
      {"not UTF-8", "{\"shell\": \"/bin/caf\xE9\"}", json::object(), true},
      {"too deep", "{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}", json::object(),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path file = dir / "settings.json";
    if (row.file) write_file(file, *row.file);
    StderrCapture capture(dir / "stderr");
    auto settings = load_settings(file);
    const std::string said = capture.finish();

    EXPECT_EQ(settings_all(*settings), row.expected);
    EXPECT_EQ(settings->path(), file);
    const auto copies = copies_of(file);
    if (row.copied) {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_file(copies[0]), *row.file);
      EXPECT_NE(said.find("kept a copy at " + copies[0].string()), std::string::npos) << said;
    } else {
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(said, "");
    }
    // Reading never rewrites the file.
    if (row.file) {
      EXPECT_EQ(read_file(file), *row.file);
    }
  }
}

// While the terms are pending nothing stores an option, so an unusable file stays as it was from
// one start to the next: it is copied once, and again only when its bytes change.
TEST(SettingsRead, OneCopyPerVersionOfAnUnusableFile) {
  // Copies are named by the millisecond: each start here comes in a millisecond of its own, as
  // real starts do, so no copy lands on an earlier one's name.
  const auto start = [](const fs::path& file) {
    const auto ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    for (const auto was = ms(); ms() == was;) std::this_thread::yield();
    return load_settings(file);
  };
  TempDir dir;
  const fs::path file = dir / "settings.json";
  const std::string broken = R"({"terms_accepted": {"version": "2026-12-04", "at": 5})";
  write_file(file, broken);
  StderrCapture capture(dir / "stderr");
  for (int i = 0; i < 4; ++i) {
    auto settings = start(file);
    EXPECT_FALSE(
        ot::terms::refresh_terms_accepted(ot::settings::settings_get(*settings, "terms_accepted")));
  }
  auto copies = copies_of(file);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), broken);
  const fs::path first = copies[0];

  const std::string changed = broken + " ";
  write_file(file, changed);
  start(file);
  start(file);
  // Back to the first bytes: their copy is there already.
  write_file(file, broken);
  start(file);
  const std::string said = capture.finish();

  copies = copies_of(file);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(read_file(first), broken);
  int of_changed = 0;
  for (const auto& copy : copies) of_changed += read_file(copy) == changed;
  EXPECT_EQ(of_changed, 1);
  // Each start still says where the file's contents are kept.
  std::size_t lines = 0;
  for (std::size_t at = said.find("kept a copy at " + first.string()); at != std::string::npos;
       at = said.find("kept a copy at " + first.string(), at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 5u) << said;
}

// The next store replaces the file whole: dropped pairs disappear, and an unusable file's
// contents survive only in the copy.
TEST(SettingsRead, NextStoreRewritesTheFileWhole) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"scrollback": 10, "shell": "/bin/zsh", "colour": "red"})",
       "{\n  \"font_size\": 14,\n  \"shell\": \"/bin/zsh\"\n}"},
      {"not JSON at all", "{\n  \"font_size\": 14\n}"},
  };
  for (const auto& [before, after] : rows) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    write_file(file, before);
    StderrCapture quiet(dir / "stderr");
    auto settings = load_settings(file);
    ASSERT_TRUE(settings_set(*settings, "font_size", 14));
    EXPECT_EQ(read_file(file), after);
  }
}

// When not even a copy can be kept, the file is the only place its contents live: it is left
// alone for the run, and every store says so instead of pretending to have saved.
TEST(SettingsRead, UnusableFileThatCantBeCopiedIsLeftAlone) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  ASSERT_EQ(::symlink("settings.json", file.c_str()), 0);  // a loop: every open fails
  StderrCapture capture(dir / "stderr");
  auto settings = load_settings(file);
  const std::string said = capture.finish();
  EXPECT_NE(said.find("keeping a copy failed too"), std::string::npos) << said;
  EXPECT_EQ(settings_all(*settings), json::object());

  auto stored = settings_set(*settings, "font_size", 14);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), file.string() +
                                " couldn't be read and no copy of it could be kept, so it is left "
                                "as it is until Ombrel Terminal starts again");
  EXPECT_EQ(settings_all(*settings), json::object());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(ot::settings::settings_set(*settings, "font_size", 7).error(),
            "invalid option font_size");
}

// Whatever sits at settings.json, the start goes on: nothing is waited for or read past the
// bound. Only a regular file can be copied aside and then replaced by the next store; anything
// else is left where it is for the run.
TEST(SettingsRead, SpecialFilesNeitherHangNorFloodTheStart) {
  using ot::test::SpecialFile;
  for (const auto& special : ot::test::kSpecialFiles) {
    SCOPED_TRACE(special.name);
    TempDir dir;
    const fs::path file = dir / "settings.json";
    ot::test::plant_special_file(file, special.kind, ot::settings::kMaxSettingsFileBytes);
    StderrCapture capture(dir / "stderr");
    auto settings =
        ot::test::within(std::chrono::seconds(5), [file] { return load_settings(file); });
    const std::string said = capture.finish();
    ASSERT_TRUE(settings) << "the start was held";
    EXPECT_EQ(settings_all(**settings), json::object());

    auto stored = settings_set(**settings, "font_size", 14);
    if (special.kind == SpecialFile::Oversize) {
      EXPECT_NE(said.find("couldn't be read (larger than 1 MiB); kept a copy at "),
                std::string::npos)
          << said;
      ASSERT_EQ(copies_of(file).size(), 1u);
      EXPECT_EQ(fs::file_size(copies_of(file)[0]), ot::settings::kMaxSettingsFileBytes + 1);
      ASSERT_TRUE(stored) << stored.error();
      EXPECT_EQ(read_file(file), "{\n  \"font_size\": 14\n}");
    } else {
      EXPECT_EQ(said, "Ombrel Terminal: " + file.string() +
                          " couldn't be read (not a regular file), and keeping a copy failed too "
                          "(not a regular file)\n");
      EXPECT_TRUE(copies_of(file).empty());
      EXPECT_FALSE(stored);
      EXPECT_EQ(ot::test::lstat_mode(file) & S_IFMT, special.kind == SpecialFile::Fifo ? S_IFIFO
                                                     : special.kind == SpecialFile::DevZeroLink
                                                         ? S_IFLNK
                                                         : S_IFDIR);
    }
  }
}

}  // namespace
