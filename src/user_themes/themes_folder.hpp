// The person's themes folder: where it is, its one-time README and example, reading every theme
// in it into the list the page gets, and the snapshot the watcher compares. `UserThemes` is the
// process's one copy of that list, shared by the set-up, the watcher thread, the page's
// commands and the font editor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ot::user_themes {

inline constexpr std::size_t kMaxUserThemes = 500;
inline constexpr std::uintmax_t kMaxThemeFileBytes = 262144;

// OT_THEMES_DIR; in self-test or isolated runs <data folder>/themes; else ~/.ombrel/themes.
std::filesystem::path themes_dir();

// The folder's id part: ASCII letters and digits lower-cased, other runs as one "-", at most 64
// characters. None when the name has no ASCII letter or digit.
std::optional<std::string> theme_folder_id(std::string_view folder_name);

// Writes README.md, example/theme.json and .created once; true when it ran.
std::expected<bool, std::string> seed_themes_dir(const std::filesystem::path& dir);

// Sub-folders (links followed) with UTF-8 names not starting with ".", in no particular order.
std::vector<std::string> theme_folder_entries(const std::filesystem::path& dir);

struct SnapshotEntry {
  std::string name;
  std::int64_t mtime_ns = 0;  // of <entry>/theme.json; 0 when it can't be examined
  std::uintmax_t size = 0;
  bool is_folder = false;
  bool operator==(const SnapshotEntry&) const = default;
};
using FolderSnapshot = std::vector<SnapshotEntry>;  // sorted by name

FolderSnapshot themes_folder_snapshot(const std::filesystem::path& dir);

class UserThemes {
 public:
  explicit UserThemes(std::filesystem::path dir);
  UserThemes(const UserThemes&) = delete;
  UserThemes& operator=(const UserThemes&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  nlohmann::json list() const;

  // Held from before a load starts until it has stored its list, so loads never interleave; the
  // font editor holds it across its rewrite and reload.
  std::mutex& load_mutex() { return load_mutex_; }

  // Prints the problems not printed last time, remembers these, stores and answers the list.
  nlohmann::json store(nlohmann::json list, const std::vector<std::string>& problem_texts);

 private:
  const std::filesystem::path dir_;
  std::mutex load_mutex_;
  mutable std::mutex mutex_;
  nlohmann::json list_;
  std::vector<std::string> printed_;
};

// Reads every theme of the folder, stores the new list and answers it. Takes load_mutex() itself.
nlohmann::json load_user_themes(UserThemes& themes);
// The same, for a caller already holding load_mutex().
nlohmann::json load_user_themes_locked(UserThemes& themes);

// The texts written by seed_themes_dir.
std::string_view themes_readme_text();
std::string_view example_theme_text();
inline constexpr std::string_view kCreatedMarkerText =
    "Ombrel created README.md and example/ here once. They are not created again, so you can "
    "change or delete them. Delete this file to get them back on the next launch.\n";

}  // namespace ot::user_themes
