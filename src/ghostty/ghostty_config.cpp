// Ghostty's configuration format as far as the import needs it: "key = value" lines, a handful
// of keys, colours in hex, palette entries by index and nested config-file includes. Every read
// is bounded (256 KiB a file, 32 files, 8 levels) and a file is opened only once seen to be a
// regular file, so a FIFO or a device in Ghostty's folders can't hold the caller.
#include "ghostty/ghostty_config.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace ot::ghostty {
namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  return core::trim_ascii_space(s);
}

// Removes one surrounding pair of quotes. The size test keeps a lone quote from counting as both
// ends, and a quoted empty string becomes empty, which read_line takes as clearing most keys.
std::string_view unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// status follows links, so a link to a regular file counts; an error yields a type that isn't
// regular, hence false.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// Gives the key under which visited files are compared. A path that can't be resolved stands for
// itself.
fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

bool seen(const GhosttyConfig& config, const fs::path& canonical) {
  return std::find(config.visited.begin(), config.visited.end(), canonical) != config.visited.end();
}

// An unsigned index in base 10, or 16, 8 or 2 behind 0x, 0o or 0b; one "+" allowed in front.
std::optional<unsigned long long> palette_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int base = 10;
  // A leading zero alone doesn't change the base: "010" is 10, while "0x0F" loses its prefix and
  // is read in base 16 as 15.
  if (text.size() >= 2 && text[0] == '0') {
    if (text[1] == 'x' || text[1] == 'X') base = 16;
    if (text[1] == 'o' || text[1] == 'O') base = 8;
    if (text[1] == 'b' || text[1] == 'B') base = 2;
    if (base != 10) text.remove_prefix(2);
  }
  unsigned long long n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  // The whole text must be used up, so "3a" fails, as do a bare "0x" and a number too large for
  // the type.
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Accepts a value only when nothing follows it: "13.5" passes, "13pt" doesn't. The range isn't
// checked here.
std::optional<double> number(std::string_view text) {
  double n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The pointer leads into config itself, so writing through it sets the field; null means the key
// isn't one of these colours.
std::optional<std::string>* colour_slot(GhosttyConfig& config, std::string_view key) {
  if (key == "background") return &config.background;
  if (key == "foreground") return &config.foreground;
  if (key == "cursor-color") return &config.cursor_color;
  if (key == "cursor-text") return &config.cursor_text;
  if (key == "selection-background") return &config.selection_background;
  return nullptr;
}

// Applies one line to config, so a later line generally overrides an earlier one. Unknown keys and
// lines without "=" are passed over silently.
void read_line(GhosttyConfig& config, std::string_view line, size_t number_of_line, bool includes,
               std::vector<std::string>& include_list, bool keep_theme) {
  line = trim(line);
  // A "#" starts a comment only at the front of the line; elsewhere it belongs to the value, as in
  // "background = #ff8800".
  if (line.empty() || line.front() == '#') return;
  // Only the first "=" splits, so "palette = 1=#f00" keeps "1=#f00" as its value for the second
  // split below.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = trim(line.substr(0, eq));
  const std::string_view value = unquote(trim(line.substr(eq + 1)));

  if (key == "theme") {
    if (!keep_theme)
      config.theme = value.empty() ? std::nullopt : std::optional(std::string(value));
  } else if (key == "font-family") {
    // Unlike the other keys, the first family stays and later ones are ignored; an empty value
    // clears it, so the next name is taken.
    if (value.empty())
      config.font_family.reset();
    else if (!config.font_family)
      config.font_family = std::string(value);
  } else if (key == "font-size") {
    // A value that isn't a number clears an earlier size, without a warning.
    config.font_size = number(value);
  } else if (auto* slot = colour_slot(config, key)) {
    // An empty value clears the colour, whereas an unreadable one leaves the earlier colour in
    // place and adds a warning.
    if (value.empty()) {
      slot->reset();
    } else if (auto colour = ghostty_colour(value)) {
      *slot = std::move(colour);
    } else {
      config.warnings.push_back(
          fmt::format("line {}: {} = {} isn't a hex colour; skipped", number_of_line, key, value));
    }
  } else if (key == "palette") {
    const size_t split = value.find('=');
    if (split == std::string_view::npos) return;
    const auto index = palette_index(trim(value.substr(0, split)));
    const auto colour = ghostty_colour(trim(value.substr(split + 1)));
    // Higher indexes are dropped without a warning, even when their colour is unreadable. This
    // also bounds the subscript below.
    if (index && *index >= 16) return;
    if (index && colour) {
      config.palette[*index] = colour;
      return;
    }
    config.warnings.push_back(fmt::format("line {}: palette = {} skipped", number_of_line, value));
  } else if (key == "config-file" && includes) {
    // Only collected here; read_text follows the includes once all lines of the present file are
    // applied.
    include_list.emplace_back(value);
  }
}

// Applies every line first and then reads the includes in order, each with its own includes before
// the next. Included files therefore override the file that names them, except for font-family,
// where the first name stays.
void read_text(GhosttyConfig& config, std::string_view text, const std::optional<fs::path>& base,
               int depth, bool includes, bool keep_theme) {
  std::vector<std::string> include_list;
  size_t line_number = 0;
  // "<=" lets the last line be read without a line feed. For "a\n" the lines are "a" and an empty
  // one, which read_line ignores; then start is 3, past the size of 2, and the loop ends.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    read_line(config, line, ++line_number, includes, include_list, keep_theme);
    start = end + 1;
  }
  if (include_list.empty()) return;
  // The file at this depth has already had its own lines applied; only its includes are dropped.
  if (depth >= kMaxIncludeDepth) {
    config.warnings.push_back(
        fmt::format("config-file nested more than {} deep; not followed", kMaxIncludeDepth));
    return;
  }
  for (const auto& include : include_list) {
    std::string_view wanted = include;
    const bool optional = wanted.starts_with('?');
    // In ?"extra" the quotes follow the mark, so read_line couldn't remove them and it is done
    // here.
    if (optional) wanted = unquote(trim(wanted.substr(1)));
    if (wanted.empty()) continue;
    // A relative include is taken from the folder of the file naming it; without a base it stays
    // relative to the working directory.
    const fs::path path = wanted.front() == '/' || !base ? fs::path(wanted) : *base / wanted;
    const fs::path canonical = canonical_or_self(path);
    if (seen(config, canonical)) continue;
    // visited never shrinks during the read, so callers further up also stop at their next unseen
    // include.
    if (config.visited.size() >= kMaxConfigFiles) {
      config.warnings.push_back(
          fmt::format("more than {} config files; the rest weren't read", kMaxConfigFiles));
      return;
    }
    const auto file_text = read_ghostty_file(path);
    if (!file_text) {
      if (!optional)
        config.warnings.push_back(
            fmt::format("config-file {} can't be read", core::to_utf8_lossy(path.string())));
      continue;
    }
    // Recorded before the recursion, so files that include each other are each read once instead
    // of going round until the depth limit.
    config.visited.push_back(canonical);
    config.files.push_back(path);
    // The new base is the folder of the path as written, not the canonical one, so a linked file's
    // includes are looked for beside the link.
    read_text(config, *file_text, path.parent_path(), depth + 1, true, keep_theme);
  }
}

}  // namespace

// Cursor and selection colours alone don't count.
bool GhosttyConfig::sets_colours() const {
  return background || foreground ||
         std::any_of(palette.begin(), palette.end(), [](const auto& p) { return p.has_value(); });
}

GhosttyHome ghostty_home() {
  GhosttyHome out;
  const bool test_run = core::env_present("OT_SMOKE") || core::is_isolated_run();
  // real is false for test runs and whenever OT_GHOSTTY_HOME is present. XDG_CONFIG_HOME and the
  // system theme folders are then left out, so the result depends on the substitute home alone.
  out.real = !test_run && !core::env_present("OT_GHOSTTY_HOME");
  if (auto home = core::env_nonempty("OT_GHOSTTY_HOME")) {
    out.home = *home;
  } else if (test_run) {
    out.home = core::data_dir() / "ghostty-home";
  } else {
    auto home = core::env_nonempty("HOME");
    out.home = home ? fs::path(*home) : fs::path("/");
  }
  auto xdg = out.real ? core::env_nonempty("XDG_CONFIG_HOME") : std::nullopt;
  out.config = xdg ? fs::path(*xdg) : out.home / ".config";
  return out;
}

std::optional<std::string> ghostty_colour(std::string_view value) {
  while (value.starts_with('#')) value.remove_prefix(1);
  // Counted after the leading "#" marks are gone: "#F80" has three digits, each doubled below, and
  // becomes "#ff8800".
  if (value.size() != 3 && value.size() != 6) return std::nullopt;
  std::string out = "#";
  for (const char c : value) {
    // The cast matters because isxdigit and tolower are undefined for negative char values other
    // than EOF.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.append(value.size() == 3 ? 2 : 1, lower);
  }
  return out;
}

std::optional<std::string> read_ghostty_file(const fs::path& path) {
  if (!is_regular(path)) return std::nullopt;
  auto text = core::read_regular_file(path, kMaxGhosttyFileBytes);
  // Text that isn't UTF-8 counts as unreadable, so values and warnings taken from it can go into
  // JSON.
  if (!text || !core::is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void read_ghostty_text(GhosttyConfig& config, std::string_view text,
                       const std::optional<fs::path>& base, int depth, bool includes) {
  read_text(config, text, base, depth, includes, false);
}

// Includes and theme lines are ignored, so a theme can't pull in files or replace the chosen theme
// name. Its colours land over those already in config, which makes the order of reading matter.
void read_ghostty_theme_file(GhosttyConfig& config, std::string_view text) {
  read_text(config, text, std::nullopt, 0, false, true);
}

// Both files fill the same config, the second read over the first.
GhosttyConfig ghostty_config_files(const GhosttyHome& home) {
  GhosttyConfig config;
  // Linux has no Application Support pair: the two XDG files are the whole list.
  for (const fs::path& path :
       {home.config / "ghostty" / "config.ghostty", home.config / "ghostty" / "config"}) {
    if (!is_regular(path)) continue;
    const fs::path canonical = canonical_or_self(path);
    // Skips the second file when it is a link to the first or was already included by it.
    if (seen(config, canonical)) continue;
    const auto text = read_ghostty_file(path);
    if (!text) continue;
    config.visited.push_back(canonical);
    config.files.push_back(path);
    read_ghostty_text(config, *text, path.parent_path(), 0, true);
  }
  return config;
}

// The order is the search order of find_ghostty_theme: the user's folders come before the
// system's. Folders that don't exist are left out.
std::vector<fs::path> ghostty_theme_dirs(const GhosttyHome& home) {
  std::vector<fs::path> candidates = {home.config / "ghostty" / "themes",
                                      home.home / ".local" / "share" / "ghostty" / "themes"};
  if (home.real) {
    if (auto resources = core::env_nonempty("GHOSTTY_RESOURCES_DIR"))
      candidates.push_back(fs::path(*resources) / "themes");
    candidates.emplace_back("/usr/local/share/ghostty/themes");
    candidates.emplace_back("/usr/share/ghostty/themes");
  }
  std::vector<fs::path> dirs;
  for (auto& dir : candidates) {
    std::error_code ec;
    if (fs::is_directory(fs::status(dir, ec))) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::string theme_dirs_text(const std::vector<fs::path>& dirs) {
  if (dirs.empty()) return "no Ghostty themes folder exists";
  std::vector<std::string> texts;
  for (const auto& dir : dirs) texts.push_back(core::to_utf8_lossy(dir.string()));
  return fmt::format("{}", fmt::join(texts, ", "));
}

std::optional<fs::path> find_ghostty_theme(const GhosttyHome& home, std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') {
    if (is_regular(fs::path(name))) return fs::path(name);
    return std::nullopt;
  }
  // A plain name must stay a single entry of a themes folder, so "../x" is refused before it is
  // joined to one. Hidden names are refused here and left out of the list in ghostty_info_for.
  if (name.find('/') != std::string_view::npos || name.front() == '.') return std::nullopt;
  for (const auto& dir : ghostty_theme_dirs(home))
    if (is_regular(dir / name)) return dir / name;
  return std::nullopt;
}

nlohmann::ordered_json ghostty_info_for(const GhosttyHome& home) {
  const GhosttyConfig config = ghostty_config_files(home);
  const auto dirs = ghostty_theme_dirs(home);
  // The set sorts the names and merges a theme found in several folders into one entry.
  std::set<std::string> themes;
  for (const auto& dir : dirs) {
    std::error_code ec;
    // Errors go to ec instead of being thrown; one ends the walk of this folder, and the names
    // found so far stay.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The names go to the page as JSON text, so only UTF-8 names are offered.
      if (name.starts_with('.') || !core::is_utf8(name) || !is_regular(it->path())) continue;
      themes.insert(name);
    }
  }
  auto paths = [](const std::vector<fs::path>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& p : list) out.push_back(core::to_utf8_lossy(p.string()));
    return out;
  };
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json info;
  info["colours"] = config.sets_colours();
  info["config_files"] = paths(config.files);
  info["font"] = text_or_null(config.font_family);
  info["theme"] = text_or_null(config.theme);
  info["theme_dirs"] = paths(dirs);
  info["themes"] = nlohmann::ordered_json(std::vector<std::string>(themes.begin(), themes.end()));
  return info;
}

}  // namespace ot::ghostty
