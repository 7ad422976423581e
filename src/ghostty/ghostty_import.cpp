// The interface colours Ghostty has no notion of are mixed from its background, foreground and
// palette; mixes round half away from zero, as Ghostty's own tools write colours, which is not
// how the built-in themes' derivation rounds. A folder is only ever replaced when its theme.json
// starts with our own header, so a person's hand-made folder of the same name is never touched.
#include "ghostty/ghostty_import.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/utf8.hpp"
#include "fonts/font_rules.hpp"
#include "user_themes/theme_file.hpp"
#include "user_themes/themes_folder.hpp"

namespace ot::ghostty {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Fallback for palette slots a record leaves unset; the position is the palette number. Entries
// must stay in "#rrggbb" form, because channels and mix cut the digits out at fixed positions.
constexpr std::array<std::string_view, 16> kXterm = {
    "#000000", "#cd0000", "#00cd00", "#cdcd00", "#0000ee", "#cd00cd", "#00cdcd", "#e5e5e5",
    "#7f7f7f", "#ff0000", "#00ff00", "#ffff00", "#5c5cff", "#ff00ff", "#00ffff", "#ffffff"};
// Keys of the "terminal" object, in step with the palette by position: entry 8, brightBlack, is
// written with palette colour 8. Reordering either side would swap colours without any error.
constexpr std::array<std::string_view, 16> kTerminalNames = {
    "black",      "red",           "green",       "yellow",     "blue",        "magenta",
    "cyan",       "white",         "brightBlack", "brightRed",  "brightGreen", "brightYellow",
    "brightBlue", "brightMagenta", "brightCyan",  "brightWhite"};

using Rgb = std::array<double, 3>;

// Expects "#rrggbb": skips the "#", then reads three pairs of hex digits and scales each to 0..1,
// so "#ff0080" gives 1, 0 and 128/255. std::stoi throws on a pair that doesn't start with a hex
// digit, so callers pass normalised colours.
Rgb channels(const std::string& hex) {
  Rgb out{};
  for (size_t i = 0; i < 3; ++i)
    out[i] = static_cast<double>(std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16)) / 255.0;
  return out;
}

// Relative luminance as WCAG defines it, 0 for black to 1 for white. Channels are made linear
// before weighting, so mid grey "#808080" comes to about 0.216, not 0.5; the thresholds used with
// it are on that scale.
double luminance(const std::string& hex) {
  const Rgb c = channels(hex);
  auto linear = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c[0]) + 0.7152 * linear(c[1]) + 0.0722 * linear(c[2]);
}

// Worked in bytes, which is the same sum scaled by 255, so a mix landing on a half (205 and 0
// halfway: 102.5) is exactly a half and rounds away from zero.
std::string mix(const std::string& a, const std::string& b, double t) {
  std::string out = "#";
  for (size_t i = 0; i < 3; ++i) {
    const double x = std::stoi(a.substr(1 + 2 * i, 2), nullptr, 16);
    const double y = std::stoi(b.substr(1 + 2 * i, 2), nullptr, 16);
    // t runs from a (0) to b (1). Mixing "#cd0000" with "#cdcd00" at 0.5 gives green 102.5, which
    // rounds to 103 and so "#cd6700". The clamp keeps each channel within two hex digits.
    const double v = std::clamp(x + t * (y - x), 0.0, 255.0);
    out += fmt::format("{:02x}", static_cast<int>(std::round(v)));
  }
  return out;
}

// The cursor colour serves as the accent only when it is vivid and stands apart from the
// background; otherwise palette colour 4 does. A cursor that merely fell back to a grey or white
// foreground therefore never becomes the accent.
std::string accent_for(const std::string& cursor, const std::string& bg, const std::string& p4) {
  const Rgb c = channels(cursor);
  const double high = *std::max_element(c.begin(), c.end());
  const double low = *std::min_element(c.begin(), c.end());
  // Besides turning greys away, this keeps the division below from being 0/0, which pure black
  // (high + low = 0) and pure white (2 - high - low = 0) would give.
  if (high == low) return p4;
  const double lightness = (high + low) / 2;
  // Saturation as in HSL, with the divisor depending on lightness. For "#cc9999" high is 0.8, low
  // 0.6 and lightness 0.7, so it is 0.2 / 0.6, about 0.33, which just passes the 0.3 limit.
  const double saturation =
      lightness <= 0.5 ? (high - low) / (high + low) : (high - low) / (2 - high - low);
  if (saturation <= 0.3 || std::fabs(luminance(cursor) - luminance(bg)) <= 0.1) return p4;
  return cursor;
}

// Whole sizes go through an integer, so 13.0 is written as 13 while 12.5 stays 12.5.
std::string size_text(double size) {
  return size == std::floor(size) ? fmt::format("{}", static_cast<long long>(size))
                                  : fmt::format("{}", size);
}

// Two spaces before a top-level member, four inside a nested object, as a person would lay it out.
std::string object_text(const std::vector<std::pair<std::string, std::string>>& members,
                        std::string_view indent, std::string_view close_indent) {
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    // Only the key is escaped here. The value is pasted in as it is, so it must already be JSON
    // text: a dumped string, a number, true or false, or another object_text result.
    out += fmt::format("{}{}: {}", indent, ojson(members[i].first).dump(), members[i].second);
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + std::string(close_indent) + "}";
}

// The lossy conversion has to come first: dump() throws on bytes that aren't valid UTF-8, which a
// path or a font name may hold.
std::string quoted(const std::string& text) {
  return ojson(core::to_utf8_lossy(text)).dump();
}

// Cuts by code points, not bytes, so a multi-byte character is never split. Trimming comes after
// the cut, so a name whose 64th character is a space ends up with 63; one made only of whitespace
// gives an empty string.
std::string first_chars_trimmed(const std::string& name, size_t n) {
  const auto points = core::code_points(name);
  std::u32string cut(points.begin(), points.begin() + std::min(n, points.size()));
  std::string out;
  for (char32_t c : cut) core::append_utf8(out, c);
  const size_t first = out.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// File names on Linux may be any bytes, so paths are made valid UTF-8 before they enter messages
// or JSON. The result is for showing; file operations keep using the fs::path itself.
std::string path_text(const fs::path& path) {
  return core::to_utf8_lossy(path.string());
}

std::string trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1));
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The configuration's own settings laid over a theme file's.
void overlay(GhosttyConfig& theme, const GhosttyConfig& config) {
  // Pairs of pointers to the optionals, target first. Only values the configuration sets are
  // copied, so an absent setting leaves the theme's value standing.
  for (auto [to, from] : {std::pair{&theme.background, &config.background},
                          std::pair{&theme.foreground, &config.foreground},
                          std::pair{&theme.cursor_color, &config.cursor_color},
                          std::pair{&theme.cursor_text, &config.cursor_text},
                          std::pair{&theme.selection_background, &config.selection_background}})
    if (*from) *to = *from;
  // Laid over entry by entry: a configuration that sets only palette 3 keeps the theme's other
  // fifteen. Warnings are not merged here; records_for_config collects those itself.
  for (size_t i = 0; i < 16; ++i)
    if (config.palette[i]) theme.palette[i] = config.palette[i];
  if (config.font_family) theme.font_family = config.font_family;
  if (config.font_size) theme.font_size = config.font_size;
}

// A path's last part is empty when it ends in a separator, hence the fallback to the name that was
// asked for.
std::string file_name_or(const fs::path& path, const std::string& fallback) {
  const std::string name = path.filename().string();
  return name.empty() ? fallback : name;
}

// What both record builders hand to import_ghostty. Warnings stand beside the records because
// some, such as a theme that wasn't found, belong to no record.
struct Records {
  std::vector<ImportRecord> records;
  std::vector<std::string> warnings;
};

// Gives exactly one record or an error. from_config stays false, so ghostty_theme_text leaves out
// any font the theme file sets, and the person's own configuration isn't read for colours.
std::expected<Records, std::string> records_for_theme(const GhosttyHome& home,
                                                      const std::string& text) {
  const auto path = find_ghostty_theme(home, text);
  if (!path)
    return std::unexpected(fmt::format("no Ghostty theme named {} (looked in {})", text,
                                       theme_dirs_text(ghostty_theme_dirs(home))));
  const auto file = read_ghostty_file(*path);
  if (!file)
    return std::unexpected(std::string("the theme file can't be read (or is over 256 KB)"));
  ImportRecord record;
  read_ghostty_theme_file(record.colours, *file);
  if (!record.colours.sets_colours())
    return std::unexpected(fmt::format("{} sets no colours", path_text(*path)));
  Records out;
  // Copied while the record is still whole; it is moved into the list below.
  out.warnings = record.colours.warnings;
  record.name = file_name_or(*path, text);
  record.source = "theme " + path_text(*path);
  out.records.push_back(std::move(record));
  return out;
}

// Three outcomes: without a theme setting the configuration's own colours become one record, a
// plain theme name gives one, and a light/dark pair gives up to two. Each has from_config set, so
// the font is carried along.
std::expected<Records, std::string> records_for_config(const GhosttyHome& home) {
  const GhosttyConfig config = ghostty_config_files(home);
  // Linux has no Application Support copy, so the message names the one place there is.
  if (config.files.empty())
    return std::unexpected(std::string("no Ghostty config found (~/.config/ghostty/config)"));
  Records out;
  out.warnings = config.warnings;
  const std::string first = path_text(config.files.front());
  if (!config.theme) {
    if (!config.sets_colours())
      return std::unexpected(std::string("your Ghostty config sets no theme and no colours"));
    out.records.push_back(
        {config, "My Ghostty", fmt::format("your Ghostty config ({})", first), true});
    return out;
  }
  std::vector<std::pair<std::string, std::string>> names;  // name, suffix
  const std::string& theme = *config.theme;
  // Without either prefix the whole value is one name, so a comma inside it doesn't split it.
  if (theme.find("light:") == std::string::npos && theme.find("dark:") == std::string::npos) {
    names.emplace_back(theme, "");
  } else {
    size_t start = 0;
    // std::min turns "no more commas" into the end of the text, and the next start then lies past
    // it, ending the loop. "light:A,dark:B" has 14 characters: the parts end at 7 and 14, and
    // start goes 0, 8, 15.
    while (start <= theme.size()) {
      const size_t comma = std::min(theme.find(',', start), theme.size());
      const std::string part = trimmed(std::string_view(theme).substr(start, comma - start));
      // 6 and 5 are the lengths of the prefixes. The suffix keeps the two names apart even when
      // both sides use the same theme; a part with neither prefix is passed over.
      if (part.starts_with("light:")) names.emplace_back(trimmed(part.substr(6)), " (light)");
      if (part.starts_with("dark:")) names.emplace_back(trimmed(part.substr(5)), " (dark)");
      start = comma + 1;
    }
  }
  const auto dirs = ghostty_theme_dirs(home);
  for (const auto& [name, suffix] : names) {
    const auto path = find_ghostty_theme(home, name);
    // A missing theme is only a warning at this point, so the other half of a pair is still
    // imported.
    if (!path) {
      out.warnings.push_back(
          fmt::format("theme {} wasn't found (looked in {})", name, theme_dirs_text(dirs)));
      continue;
    }
    ImportRecord record;
    if (const auto file = read_ghostty_file(*path)) read_ghostty_theme_file(record.colours, *file);
    append(out.warnings, record.colours.warnings);
    // Runs after the theme file is read, because the configuration's own settings must win over
    // the theme's. Its warnings are already in out.warnings, so only the theme's were added above.
    overlay(record.colours, config);
    record.name = file_name_or(*path, name) + suffix;
    record.source = fmt::format("your Ghostty config ({}) and theme {}", first, path_text(*path));
    record.from_config = true;
    out.records.push_back(std::move(record));
  }
  // With nothing to import, the collected warnings become the error text, so the person still
  // learns which names weren't found and where they were looked for.
  if (out.records.empty()) return std::unexpected(fmt::format("{}", fmt::join(out.warnings, "; ")));
  return out;
}

// symlink_status looks at the entry itself instead of following it, so a dangling link still
// counts as a link. A path that doesn't exist gives false, and nothing is thrown.
bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// A candidate folder that is free, or an earlier import's; none when it is someone else's.
std::expected<bool, std::string> take_folder(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  // False means "try the next name", while an error ends the import. A link is passed over even
  // when it leads to an earlier import, since writing would land outside the themes folder's own
  // entry.
  if (fs::is_symlink(status)) return false;
  if (!fs::exists(status)) {
    if (!fs::create_directory(folder, ec) && ec) return std::unexpected(ec.message());
  } else {
    // An existing folder counts as ours only through a regular theme.json with our header. One
    // without that file, or where it is a link, is left alone.
    const fs::path file = folder / "theme.json";
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
    // Only as many bytes as the header has are read and compared exactly. ghostty_theme_text must
    // therefore keep kImportHeader at the very start of its text, or a repeated import would no
    // longer recognise its own folder.
    const auto start = core::read_file_start(file, kImportHeader.size());
    if (!start || *start != kImportHeader) return false;
  }
  return fs::is_directory(fs::symlink_status(folder, ec));
}

}  // namespace

// Fills in all sixteen palette colours first, then background, foreground and cursor, and derives
// the interface colours from those. The JSON is put together as text to keep the leading comment
// line, the member order and the layout.
ThemeText ghostty_theme_text(const ImportRecord& record) {
  ThemeText out;
  const GhosttyConfig& c = record.colours;
  std::array<std::string, 16> p;
  std::vector<std::string> unset;
  // After this loop every p[i] holds a colour, so the code below uses them without checks. Missing
  // numbers are gathered into a single warning, such as "palette 3, 12 not set; used xterm's".
  for (size_t i = 0; i < 16; ++i) {
    p[i] = c.palette[i] ? *c.palette[i] : std::string(kXterm[i]);
    if (!c.palette[i]) unset.push_back(std::to_string(i));
  }
  if (!unset.empty())
    out.warnings.push_back(fmt::format("palette {} not set; used xterm's", fmt::join(unset, ", ")));
  // Fallbacks build on each other: the cursor takes the foreground, which takes palette 7, which
  // may itself be xterm's.
  const std::string bg = c.background.value_or(p[0]);
  const std::string fg = c.foreground.value_or(p[7]);
  const std::string cursor = c.cursor_color.value_or(fg);
  // Decides the "dark" flag as well as how contrast and white_black are chosen. "#808080", at
  // about 0.216, still counts as dark.
  const bool dark = luminance(bg) < 0.25;

  auto colour = [](const std::string& hex) { return ojson(hex).dump(); };
  // contrast goes darker on a dark background and towards the foreground on a light one: "#282828"
  // becomes "#1c1c1c" (40 to 28), while white under black text becomes "#ebebeb" (234.6, rounded
  // to 235).
  const std::vector<std::pair<std::string, std::string>> palette = {
      {"bg", colour(bg)},
      {"fg", colour(fg)},
      {"sel_bg", colour(c.selection_background.value_or(p[8]))},
      {"second_bg", colour(mix(bg, fg, 0.06))},
      {"contrast", colour(dark ? mix(bg, "#000000", 0.3) : mix(bg, fg, 0.08))},
      {"border", colour(mix(bg, fg, 0.2))},
      {"accent", colour(accent_for(cursor, bg, p[4]))},
      {"comments", colour(p[8])},
      {"red", colour(p[1])},
      {"orange", colour(mix(p[1], p[3], 0.5))},
      {"yellow", colour(p[3])},
      {"green", colour(p[2])},
      {"cyan", colour(p[6])},
      {"blue", colour(p[4])},
      {"purple", colour(p[5])},
      {"white_black", colour(dark ? p[15] : p[0])},
      {"error", colour(p[9])}};
  std::vector<std::pair<std::string, std::string>> terminal = {
      {"background", colour(bg)}, {"foreground", colour(fg)}, {"cursor", colour(cursor)}};
  if (c.cursor_text) terminal.emplace_back("cursorAccent", colour(*c.cursor_text));
  for (size_t i = 0; i < 16; ++i) terminal.emplace_back(kTerminalNames[i], colour(p[i]));

  std::vector<std::pair<std::string, std::string>> font;
  // An unusable family or size only costs that value and adds a warning; the colours are still
  // imported.
  if (record.from_config) {
    if (c.font_family) {
      if (fonts::valid_font_family(std::string_view(*c.font_family)))
        font.emplace_back("family", quoted(*c.font_family));
      else
        out.warnings.push_back(
            fmt::format("font-family {} isn't a plain family name; not imported", *c.font_family));
    }
    if (c.font_size) {
      // Cut down to half points before the check: 13.7 doubles to 27.4, is cut to 27 and gives
      // 13.5. The warning shows the size as configured, not the cut one.
      const double size = std::trunc(*c.font_size * 2) / 2;
      if (fonts::valid_font_size(nlohmann::json(size)))
        font.emplace_back("size", size_text(size));
      else
        out.warnings.push_back(
            fmt::format("font-size {} is outside 8-32; not imported", *c.font_size));
    }
  }

  std::string source = core::to_utf8_lossy(record.source);
  // The source goes into a "//" line, and a file name may contain a line break; left in, it would
  // end the comment and spill the rest into the JSON.
  std::replace(source.begin(), source.end(), '\r', ' ');
  std::replace(source.begin(), source.end(), '\n', ' ');
  std::vector<std::pair<std::string, std::string>> top = {
      {"format", "1"},
      {"name", quoted(first_chars_trimmed(core::to_utf8_lossy(record.name), 64))},
      {"dark", dark ? "true" : "false"},
      {"palette", object_text(palette, "    ", "  ")},
      {"terminal", object_text(terminal, "    ", "  ")}};
  if (!font.empty()) top.emplace_back("font", object_text(font, "    ", "  "));
  out.text = fmt::format("{} from {}. Edit freely; importing again replaces this folder.\n{}\n",
                         kImportHeader, source, object_text(top, "  ", ""));
  return out;
}

// Settles on the records, then for each one builds the text, checks it, claims a folder and writes
// the file. Records are finished one after another, so an error on the second leaves the first
// one's folder in place.
std::expected<ojson, std::string> import_ghostty(const GhosttyHome& home,
                                                 const fs::path& themes_dir,
                                                 const std::optional<std::string>& theme) {
  // A name of only whitespace counts as none and imports the configuration.
  const std::string wanted = theme ? trimmed(*theme) : "";
  auto chosen = wanted.empty() ? records_for_config(home) : records_for_theme(home, wanted);
  if (!chosen) return std::unexpected(chosen.error());

  ojson imported = ojson::array();
  std::vector<std::string> warnings = chosen->warnings;
  for (const auto& record : chosen->records) {
    ThemeText theme_text = ghostty_theme_text(record);
    // The text goes through the themes' own parser before the disk is touched, so a theme that
    // wouldn't load never replaces one from an earlier import.
    const auto check = user_themes::parse_theme_json(theme_text.text);
    if (!check.theme)
      return std::unexpected(
          fmt::format("the imported theme doesn't load: {}", fmt::join(check.errors, "; ")));

    const std::string base = *user_themes::theme_folder_id("ghostty " + record.name);
    // Has to come before create_directories, which accepts a link to a directory as an existing
    // folder.
    if (is_link(themes_dir))
      return std::unexpected(
          fmt::format("{} is a symbolic link; not writing through it", path_text(themes_dir)));
    std::error_code ec;
    fs::create_directories(themes_dir, ec);
    // The error code is what counts: create_directories also returns false when the folder was
    // already there.
    if (ec) return std::unexpected(ec.message());
    std::optional<std::string> folder;
    // Tries base, then base-2 up to base-99. A repeated import meets its own header at the same
    // candidate and reuses that folder.
    for (int n = 1; n <= 99 && !folder; ++n) {
      const std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
      auto taken = take_folder(themes_dir / candidate);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) folder = candidate;
    }
    if (!folder) return std::unexpected(std::string("too many themes with that name"));

    const fs::path dir = themes_dir / *folder;
    // Kept in the same folder as its target so that the rename stays within one file system and
    // replaces theme.json in one step; a reader sees the old text or the new, not half of it.
    const fs::path temp = dir / ".theme.json.tmp";
    // Clears what an interrupted import may have left behind before the exclusive write. The
    // rename sets ec afresh.
    fs::remove(temp, ec);
    if (auto written = core::write_exclusive_file(temp, theme_text.text, 0644); !written)
      return std::unexpected(written.error());
    fs::rename(temp, dir / "theme.json", ec);
    if (ec) return std::unexpected(ec.message());

    ojson entry;
    entry["file"] = path_text(dir / "theme.json");
    entry["folder"] = *folder;
    // Built from the folder actually taken, not from the record's name, so a "-2" ending is part
    // of the id.
    entry["id"] = "user:" + *user_themes::theme_folder_id(*folder);
    // The full name, whereas the one in theme.json is cut to 64 characters.
    entry["name"] = core::to_utf8_lossy(record.name);
    imported.push_back(std::move(entry));
    append(warnings, theme_text.warnings);
  }
  ojson reply;
  reply["imported"] = std::move(imported);
  reply["warnings"] = warnings;
  return reply;
}

}  // namespace ot::ghostty
