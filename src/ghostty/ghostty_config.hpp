// Reading the person's Ghostty files, read only: where they are, the configuration with its
// includes (only the settings the import needs), the theme folders and theme lookup by name.
// Every call reads the files again. Pure apart from reading files; any thread. Callers: the
// Ghostty import, the page's ghostty_info command and tests.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ot::ghostty {

inline constexpr std::size_t kMaxGhosttyFileBytes = 262144;
inline constexpr int kMaxIncludeDepth = 8;
inline constexpr std::size_t kMaxConfigFiles = 32;

struct GhosttyHome {
  std::filesystem::path home;
  std::filesystem::path config;  // the configuration folder (XDG_CONFIG_HOME or home/.config)
  bool real = false;             // not a self-test, not isolated, OT_GHOSTTY_HOME not set at all
};

struct GhosttyConfig {
  std::optional<std::string> theme;
  std::optional<std::string> font_family;
  std::optional<double> font_size;
  std::optional<std::string> background, foreground, cursor_color, cursor_text,
      selection_background;                            // "#rrggbb"
  std::array<std::optional<std::string>, 16> palette;  // "#rrggbb"
  std::vector<std::filesystem::path> files;            // as reached, in reading order
  std::vector<std::filesystem::path> visited;          // canonical
  std::vector<std::string> warnings;

  bool sets_colours() const;  // a background, a foreground or a palette entry
};

GhosttyHome ghostty_home();

// "#" and six lower-case hex digits, from 3 or 6 hex digits behind any number of "#".
std::optional<std::string> ghostty_colour(std::string_view value);

// One file's text into config. base: the folder its relative includes start from (none: used as
// written). Includes are followed after the text's own lines.
void read_ghostty_text(GhosttyConfig& config, std::string_view text,
                       const std::optional<std::filesystem::path>& base, int depth, bool includes);

// The whole configuration; files is empty when there is none.
GhosttyConfig ghostty_config_files(const GhosttyHome& home);
std::vector<std::filesystem::path> ghostty_theme_dirs(const GhosttyHome& home);
// "<dir>, <dir>" or "no Ghostty themes folder exists".
std::string theme_dirs_text(const std::vector<std::filesystem::path>& dirs);
std::optional<std::filesystem::path> find_ghostty_theme(const GhosttyHome& home,
                                                        std::string_view name);
// A theme file's text, without includes; its `theme` line changes nothing.
void read_ghostty_theme_file(GhosttyConfig& config, std::string_view text);

// A regular file of at most 256 KiB holding UTF-8; none for anything else.
std::optional<std::string> read_ghostty_file(const std::filesystem::path& path);

// {colours, config_files, font, theme, theme_dirs, themes}
nlohmann::ordered_json ghostty_info_for(const GhosttyHome& home);

}  // namespace ot::ghostty
