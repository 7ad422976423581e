// Turning Ghostty's look into the person's own themes: the configuration's theme and colours
// (with its font) or one Ghostty theme by name, mapped onto theme.json and written into a folder
// of its own in the themes folder. Holds no lock of the application; the themes folder's watcher
// picks the new file up. Any thread; callers: the command-line mode, the page's command, tests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ghostty/ghostty_config.hpp"

namespace ot::ghostty {

inline constexpr std::string_view kImportHeader = "// Imported from Ghostty by Ombrel Terminal";

struct ImportRecord {
  GhosttyConfig colours;
  std::string name;
  std::string source;
  bool from_config = false;
};

struct ThemeText {
  std::string text;
  std::vector<std::string> warnings;  // palette entries left to xterm, font values left out
};

// The whole theme.json of one record.
ThemeText ghostty_theme_text(const ImportRecord& record);

// {imported: [{file, folder, id, name}], warnings: [...]}, or the sentence to show.
std::expected<nlohmann::ordered_json, std::string> import_ghostty(
    const GhosttyHome& home, const std::filesystem::path& themes_dir,
    const std::optional<std::string>& theme);

}  // namespace ot::ghostty
