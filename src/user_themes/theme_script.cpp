// Reading the built-in themes never fails as a whole: a theme whose precomputed colours are
// missing or spoiled is derived again from its palette, so a damaged themes.js degrades to the
// same colours rather than to a missing theme.
#include "user_themes/theme_script.hpp"

#include <locale.h>
#include <clocale>
#include <cwctype>
#include <sstream>

namespace ot::user_themes {
namespace {

using Json = nlohmann::ordered_json;

// Decodes one UTF-8 scalar at `i`, advancing it; a malformed byte reads as U+FFFD.
char32_t next_scalar(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 110 means two bytes, 1110 three, 11110 four. Zero
  // marks a byte that can't start a sequence. Needs i < s.size().
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Drops the length bits. For the bytes C3 A9 the mask is 0x7F >> 2 = 0x1F, leaving 3, and (3 <<
  // 6) | 0x29 gives 0xE9.
  char32_t v = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Moves on by one byte only, so the byte that broke the sequence is tried again as a
      // possible start.
      ++i;
      return 0xFFFD;
    }
    v = (v << 6) | (cc & 0x3F);
  }
  i += len;
  return v;
}

// The reverse of next_scalar: six bits go in each trailing byte and the rest in the lead byte.
// 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, char32_t v) {
  if (v < 0x80) {
    out += static_cast<char>(v);
  } else if (v < 0x800) {
    out += static_cast<char>(0xC0 | (v >> 6));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    out += static_cast<char>(0xE0 | (v >> 12));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (v >> 18));
    out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

// Unicode letter and digit classes and lower-casing come from the C.UTF-8 locale's tables,
// queried through a locale object of our own so the process's locale is never changed.
locale_t unicode_locale() {
  // Made once, on first use, and kept for the life of the process. It is null if the system lacks
  // the locale, and theme_slug then treats non-ASCII characters as separators.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// The pointer goes into the themes vector, so it is good only until that vector changes or is
// destroyed.
const BuiltinTheme* BuiltinThemes::find(std::string_view text) const {
  auto key = resolve_key(text);
  if (!key) return nullptr;
  for (const auto& [k, theme] : themes)
    if (k == *key) return &theme;
  return nullptr;
}

// Current keys are tried before old ones, so an alias can't hide a theme. An alias is followed one
// step: if its target isn't itself a theme key, the answer is none, even if that target is another
// alias.
std::optional<std::string> BuiltinThemes::resolve_key(std::string_view text) const {
  for (const auto& entry : themes)
    if (entry.first == text) return entry.first;
  for (const auto& [old_key, key] : aliases)
    if (old_key == text) {
      for (const auto& entry : themes)
        if (entry.first == key) return key;
      return std::nullopt;
    }
  return std::nullopt;
}

// Works in three steps: each character becomes its lower-case form or a dash, outer dashes are
// trimmed, then pairs of dashes are merged. A name without letters or digits gives an empty
// string.
std::string theme_slug(std::string_view name) {
  locale_t loc = unicode_locale();
  std::string lowered;
  for (size_t i = 0; i < name.size();) {
    char32_t c = next_scalar(name, i);
    // ASCII is classified by hand, so these characters come out the same whether or not the locale
    // could be loaded.
    if (c < 0x80) {
      char a = static_cast<char>(c);
      bool alnum = (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z') || (a >= '0' && a <= '9');
      lowered += !alnum ? '-' : (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
      continue;
    }
    auto w = static_cast<wint_t>(c);
    if (loc != static_cast<locale_t>(0) && iswalnum_l(w, loc)) {
      append_utf8(lowered, static_cast<char32_t>(towlower_l(w, loc)));
    } else {
      lowered += '-';
    }
  }
  size_t b = lowered.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = lowered.find_last_not_of('-');
  std::string trimmed = lowered.substr(b, e - b + 1);
  // Each non-overlapping "--" becomes "-": one pass, as a single replace-all would do.
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    // A run of three dashes therefore ends as two: "a - b" is first "a---b", then "a--b". Changing
    // this changes keys, which have to match those in the themes script.
    if (trimmed.compare(i, 2, "--") == 0) {
      out += '-';
      i += 2;
    } else {
      out += trimmed[i++];
    }
  }
  return out;
}

std::optional<Json> read_theme_script_value(std::string_view script, std::string_view prefix) {
  // The prefix has to match exactly, spaces included, and its first occurrence counts.
  auto at = script.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  // Reading from a stream takes exactly one value and leaves the rest unread.
  std::istringstream in{std::string(script.substr(at + prefix.size()))};
  Json value;
  try {
    in >> value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::pair<std::string, std::string>> theme_script_entries(const Json& object) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!object.is_object()) return out;
  for (const auto& [k, v] : object.items())
    if (v.is_string()) out.emplace_back(k, v.get<std::string>());
  return out;
}

// All or nothing, unlike theme_script_entries: one value that isn't text rejects the whole map, so
// a theme never gets a partly filled colour list. An empty object is accepted.
std::optional<ColourList> read_colour_map(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ColourList out;
  for (const auto& [k, v] : value.items()) {
    if (!v.is_string()) return std::nullopt;
    out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

// An entry counts only if all four members are present and well formed. None tells
// build_builtin_themes to derive the theme from its palette.
std::optional<ThemeEntry> builtin_theme_entry(const Json& themes, std::string_view key) {
  if (!themes.is_object()) return std::nullopt;
  auto it = themes.find(std::string(key));
  if (it == themes.end() || !it->is_object()) return std::nullopt;
  const Json& e = *it;
  auto dark = e.find("dark");
  auto css = e.find("css");
  auto term = e.find("term");
  auto swatch = e.find("swatch");
  if (dark == e.end() || !dark->is_boolean()) return std::nullopt;
  if (css == e.end() || term == e.end() || swatch == e.end() || !swatch->is_array())
    return std::nullopt;
  ThemeEntry out;
  out.dark = dark->get<bool>();
  auto css_map = read_colour_map(*css);
  auto term_map = read_colour_map(*term);
  if (!css_map || !term_map) return std::nullopt;
  out.css = std::move(*css_map);
  out.term = std::move(*term_map);
  for (const auto& s : *swatch) {
    if (!s.is_string()) return std::nullopt;
    out.swatch.push_back(s.get<std::string>());
  }
  return out;
}

// Only names listed in kPaletteNames are taken; one that is absent or not text is left out of the
// palette without an error.
Palette palette_from_json(const Json& object) {
  Palette out;
  if (!object.is_object()) return out;
  for (auto name : kPaletteNames) {
    auto it = object.find(std::string(name));
    if (it != object.end() && it->is_string()) out[std::string(name)] = it->get<std::string>();
  }
  return out;
}

BuiltinThemes build_builtin_themes(std::string_view palette_data, std::string_view script) {
  BuiltinThemes out;
  Json data = Json::parse(palette_data, nullptr, false);
  if (data.is_discarded()) data = nullptr;

  // An unreadable script leaves a null value here, so the lookups below find no entry and the
  // themes are derived.
  Json themes = read_theme_script_value(script, "window.OT_THEMES = ").value_or(Json());
  if (auto aliases = read_theme_script_value(script, "window.OT_THEME_ALIASES = ");
      aliases && aliases->is_object())
    out.aliases = theme_script_entries(*aliases);

  // A repeated key replaces the earlier theme but keeps its position, so a later definition wins
  // without reordering the list.
  auto add = [&](const std::string& key, BuiltinTheme theme) {
    for (auto& entry : out.themes)
      if (entry.first == key) {
        entry.second = std::move(theme);
        return;
      }
    out.themes.emplace_back(key, std::move(theme));
  };

  // contains() is asked first because operator[] on a mutable object would add a missing member.
  const Json* keld =
      data.is_object() && data.contains("keld_palette") ? &data["keld_palette"] : nullptr;
  // This one is added first and has no derived fallback: it needs both its script entry and its
  // palette.
  if (auto entry = builtin_theme_entry(themes, "keld"); entry && keld)
    add("keld", {palette_from_json(*keld), entry->dark, std::move(entry->css),
                 std::move(entry->term), std::move(entry->swatch)});

  if (!data.is_object() || !data.contains("themes") || !data["themes"].is_array()) return out;
  for (const Json& object : data["themes"]) {
    if (!object.is_object()) continue;
    auto name = object.find("name");
    std::string key = theme_slug(
        name != object.end() && name->is_string() ? name->get<std::string>() : std::string());
    BuiltinTheme theme;
    theme.palette = palette_from_json(object);
    if (auto entry = builtin_theme_entry(themes, key)) {
      theme.dark = entry->dark;
      theme.css = std::move(entry->css);
      theme.term = std::move(entry->term);
      theme.swatch = std::move(entry->swatch);
    } else {
      auto derived = derive_theme(theme.palette, std::nullopt);
      theme.dark = derived.dark;
      theme.css = std::move(derived.css);
      theme.term = std::move(derived.term);
      theme.swatch = std::move(derived.swatch);
    }
    // Runs after the script's aliases were read, so the palette data wins: an old key already
    // listed is pointed at this theme, and otherwise a new alias is added.
    if (auto was = object.find("was"); was != object.end() && was->is_string()) {
      std::string old_key = was->get<std::string>();
      bool replaced = false;
      for (auto& alias : out.aliases)
        if (alias.first == old_key) {
          alias.second = key;
          replaced = true;
        }
      if (!replaced) out.aliases.emplace_back(old_key, key);
    }
    add(key, std::move(theme));
  }
  return out;
}

}  // namespace ot::user_themes
