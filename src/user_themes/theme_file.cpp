// Every check runs even after an earlier one failed, so one reading reports every mistake; any
// error leaves no theme at all rather than a half-loaded one.
#include "user_themes/theme_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "user_themes/catalogue.hpp"
#include "user_themes/theme_font.hpp"

namespace ot::user_themes {
namespace {

using Json = nlohmann::json;

// Nesting is capped as for the app's state files, so a hostile file can't exhaust the stack.
constexpr int kMaxDepth = 128;
// Thrown from the parse callback to leave the JSON parser at once. It is a type of its own so that
// the depth limit gets its own message and isn't caught as one of the library's exceptions.
struct TooDeep {};

constexpr std::array<std::string_view, 8> kSyntaxNames = {
    "keyword", "string", "number", "function", "type", "property", "comment", "invalid"};
// A top-level key outside this list only earns a note, so a new key must be added here as well as
// read in parse_theme_json.
constexpr std::array<std::string_view, 9> kTopKeys = {
    "base", "dark", "font", "format", "name", "palette", "syntax", "terminal", "ui"};

// Decodes one UTF-8 scalar at `i`. A stray byte reads as itself, one character, and a sequence
// only takes bytes that can continue it: a line feed or a quote after a bad lead byte stays
// itself, so comments and strings still end and positions still count the file's lines.
char32_t decode(std::string_view s, size_t& i) {
  // Needs i below s.size(). On return i stands just past the bytes taken, at least one, so loops
  // over it always end.
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 110 means two bytes, 1110 three, 11110 four.
  // Anything else counts as a single byte.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  // Setting len to 1 also ends this loop, since its condition then fails.
  for (int k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes. Bytes
  // E2 80 98 give 2, then 0x80, then 0x2018.
  char32_t v = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return v;
}

// Takes Unicode whitespace, not just the four characters JSON allows. Between a comma and a
// closing bracket any of these leaves the comma trailing, but they are copied unchanged, so the
// JSON parser still refuses the extra ones outside strings.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims the whitespace set above from both ends.
std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    // Decoding advances a copy, so b moves only once the character has proved to be whitespace.
    size_t i = b;
    if (!is_space(decode(s, i))) break;
    b = i;
  }
  while (e > b) {
    // Going backwards, step over continuation bytes to the lead byte first, so that a multi-byte
    // space such as U+3000 is seen whole and never cut in half.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!is_space(decode(s, i))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Lets the name limit count characters rather than bytes: an é stored as two bytes is one entry.
std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(decode(s, i));
  return out;
}

// The cast matters because isxdigit is undefined for negative values, which a plain char above
// 0x7F can have.
bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// 1-8 digits, or up to 8 digits, a point and 1-8 digits.
bool plain_number(std::string_view p) {
  // Signs, exponents, hex and words such as nan all fail this test, so strtod later sees only a
  // short, finite, non-negative number. ".5" passes because the whole part may be empty; "5." and
  // "1.2.3" fail.
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto dot = p.find('.');
  if (dot == std::string_view::npos) return !p.empty() && p.size() <= 8 && digits(p);
  auto whole = p.substr(0, dot), frac = p.substr(dot + 1);
  return whole.size() <= 8 && digits(whole) && !frac.empty() && frac.size() <= 8 && digits(frac);
}

// Strips the same Unicode whitespace as trim, not just ASCII. The owned copy gives strtod the
// terminating null that a view lacks.
std::string trim_ascii(std::string_view s) {
  auto t = trim(s);
  return std::string(t);
}

// Replaces the value in place, so an override keeps the name's position in the defined order; a
// name not yet in the list goes to the end.
void set_colour(ColourList& list, const std::string& name, const std::string& value) {
  for (auto& [k, v] : list)
    if (k == name) {
      v = value;
      return;
    }
  list.emplace_back(name, value);
}

// The reference points into the list and lasts only until the list changes. The static empty
// string makes the not-found case safe to return by reference.
const std::string& colour_of(const ColourList& list, std::string_view name) {
  static const std::string kEmpty;
  for (const auto& [k, v] : list)
    if (k == name) return v;
  return kEmpty;
}

}  // namespace

std::string prepare_theme_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;
  size_t pending = std::string::npos;  // where in `out` a pending comma sits
  // One space per character, however many bytes it had, keeps columns right when counted in
  // characters; byte offsets may differ from the file's.
  auto blank = [&](char32_t c) { out += c == '\n' ? '\n' : ' '; };
  while (i < text.size()) {
    size_t start = i;
    char32_t c = decode(text, i);
    if (c == '"') {
      pending = std::string::npos;
      out.append(text.substr(start, i - start));
      while (i < text.size()) {
        size_t s = i;
        char32_t d = decode(text, i);
        // A backslash takes the next character with it, so an escaped quote doesn't end the
        // string.
        if (d == '\\' && i < text.size()) decode(text, i);
        out.append(text.substr(s, i - s));
        if (d == '"') break;
      }
    } else if (c == '/' && i < text.size() && text[i] == '/') {
      out += "  ";
      ++i;
      // Stops before the line feed, which the main loop then copies as whitespace.
      while (i < text.size() && text[i] != '\n') {
        decode(text, i);
        out += ' ';
      }
    } else if (c == '/' && i < text.size() && text[i] == '*') {
      out += "  ";
      ++i;
      while (i < text.size()) {
        if (text.compare(i, 2, "*/") == 0) {
          out += "  ";
          i += 2;
          break;
        }
        blank(decode(text, i));
      }
    } else if (c == ',') {
      pending = out.size();
      out += ',';
    } else if (is_space(c)) {
      out.append(text.substr(start, i - start));
    } else if (c == ']' || c == '}') {
      if (pending != std::string::npos) out[pending] = ' ';
      pending = std::string::npos;
      out += static_cast<char>(c);
    } else {
      pending = std::string::npos;
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Gives two forms of one colour: text, which is shown and may be short or rgb(), and hex, always
// six or eight digits, which the arithmetic uses. Empty optional for anything else.
std::optional<ThemeColour> parse_theme_colour(std::string_view raw) {
  std::string t = trim_ascii(raw);
  if (t.size() > 64) return std::nullopt;
  if (t.starts_with('#')) {
    std::string_view digits = std::string_view(t).substr(1);
    if (!std::all_of(digits.begin(), digits.end(), is_hex)) return std::nullopt;
    switch (digits.size()) {
      case 6:
      case 8:
        return ThemeColour{t, t};
      case 3:
      case 4: {
        std::string hex = "#";
        // Each short digit is doubled, so "#4fc" has the hex "#44ffcc" while its text stays short.
        // A lone "#" passes the digit test but falls to the default case.
        for (char d : digits) hex.append(2, d);
        return ThemeColour{t, hex};
      }
      default:
        return std::nullopt;
    }
  }
  std::string lower = t;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t count;
  std::string_view fn;
  if (lower.starts_with("rgba(")) {
    count = 4;
    fn = "rgba";
  } else if (lower.starts_with("rgb(")) {
    count = 3;
    fn = "rgb";
  } else {
    return std::nullopt;
  }
  if (!lower.ends_with(')')) return std::nullopt;
  // The text starts with "rgb(" or "rgba(" and ends in ")", so at least that last character is
  // left here for remove_suffix to take.
  std::string_view inner = std::string_view(lower).substr(fn.size() + 1);
  inner.remove_suffix(1);
  std::vector<double> values;
  while (true) {
    auto comma = inner.find(',');
    std::string piece = trim_ascii(inner.substr(0, comma));
    if (!plain_number(piece)) return std::nullopt;
    values.push_back(std::strtod(piece.c_str(), nullptr));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  // The count must match the function name: rgb() with an opacity is refused, and so is rgba()
  // without one.
  if (values.size() != count) return std::nullopt;
  for (size_t k = 0; k < 3; ++k)
    if (values[k] < 0 || values[k] > 255) return std::nullopt;
  if (count == 4 && (values[3] < 0 || values[3] > 1)) return std::nullopt;
  std::string text = std::string(fn) + "(";
  // The text is rebuilt from the numbers, so case, spacing and spare zeros vanish: "RGBA( 79, 209,
  // 197, 0.50 )" becomes "rgba(79,209,197,0.5)".
  for (size_t k = 0; k < values.size(); ++k) text += (k ? "," : "") + fmt::format("{}", values[k]);
  text += ")";
  auto bytes = colour_bytes(values[0], values[1], values[2]);
  std::string hex = fmt::format("#{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2]);
  // Opacity is scaled to a byte like a channel: 0.5 gives 127.5, which rounds to 128, so the
  // example's hex is "#4fd1c580".
  if (count == 4) hex += fmt::format("{:02x}", colour_bytes(values[3] * 255, 0, 0)[0]);
  return ThemeColour{std::move(text), std::move(hex)};
}

std::string json_value_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "true/false";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// An absent group is fine and gives an empty result, but a JSON null is a present value and an
// error. The result holds only names from the list whose colours parsed.
ColourGroup check_colour_group(const Json* value, std::string_view group,
                               std::span<const std::string_view> names, std::string_view noun,
                               std::vector<std::string>& errors, std::vector<std::string>& notes) {
  ColourGroup out;
  if (!value) return out;
  if (!value->is_object()) {
    errors.push_back(
        fmt::format("{} must be an object {{ … }}, not {}", group, json_value_kind(*value)));
    return out;
  }
  for (const auto& [name, v] : value->items()) {
    // Names are checked before values, so an unknown name with a bad colour is only a note and
    // can't stop the theme.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      notes.push_back(fmt::format("{}.{} isn't {}; ignored", group, name, noun));
      continue;
    }
    auto colour = v.is_string() ? parse_theme_colour(v.get<std::string>()) : std::nullopt;
    if (!colour) {
      errors.push_back(fmt::format("{}.{} isn't a colour", group, name));
      continue;
    }
    out[name] = std::move(*colour);
  }
  return out;
}

// Bad JSON or a non-object returns at once, as there are no members to check. After that each
// check only adds to errors, and the theme is built at the end if none were added, so a result
// holds either errors or a theme; notes may come with both.
ThemeFileCheck parse_theme_json(std::string_view text) {
  ThemeFileCheck out;
  auto& errors = out.errors;
  auto& notes = out.notes;

  const std::string prepared = prepare_theme_text(text);
  Json doc;
  // The callback sees the outermost container at depth 0, so 128 levels pass and the 129th throws.
  // Returning true keeps the parsed value.
  const auto limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    if (depth >= kMaxDepth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start))
      throw TooDeep{};
    return true;
  };
  // The parser's byte offset counts from one and includes the last character read, so counting
  // characters up to it gives a column from one. An error right at a line feed leaves column 0,
  // hence the minimum of 1.
  auto position_error = [&](size_t byte) {
    // Lines and columns from the byte offset, counting characters, in the prepared text that
    // keeps the file's characters and line breaks.
    byte = std::min(byte, prepared.size());
    size_t line = 1, column = 0;
    for (size_t i = 0; i < byte;) {
      char32_t c = decode(prepared, i);
      if (c == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    errors.push_back(fmt::format("theme.json isn't valid JSON (line {}, column {})", line,
                                 std::max<size_t>(column, 1)));
  };
  try {
    doc = Json::parse(prepared, limit_depth);
  } catch (const TooDeep&) {
    errors.push_back(
        fmt::format("theme.json isn't valid JSON (nesting deeper than {} levels)", kMaxDepth));
    return out;
  } catch (const Json::parse_error& e) {
    position_error(e.byte);
    return out;
  } catch (const Json::exception&) {
    position_error(prepared.size());
    return out;
  }
  if (!doc.is_object()) {
    errors.push_back(
        fmt::format("theme.json must hold one object {{ … }}, not {}", json_value_kind(doc)));
    return out;
  }

  for (const auto& [key, value] : doc.items())
    if (std::find(kTopKeys.begin(), kTopKeys.end(), key) == kTopKeys.end())
      notes.push_back(fmt::format("unknown key ‘{}’ ignored", key));

  // Null means the key is absent; an explicit JSON null gives a valid pointer. The pointers look
  // into doc, which must stay unchanged while they are used.
  auto member = [&](const char* key) -> const Json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };

  // Unsigned is tested first because a huge value read as signed would wrap: 18446744073709551615
  // would become -1 and get the wrong message. 1.0 is refused too, since it parses as a
  // floating-point number.
  if (const Json* format = member("format"); !format) {
    errors.push_back("\"format\" is missing (add \"format\": 1)");
  } else if (format->is_number_unsigned() && format->get<std::uint64_t>() > 1) {
    errors.push_back(fmt::format("format {} is newer than this app reads (format 1)",
                                 format->get<std::uint64_t>()));
  } else if (format->is_number_integer() && format->get<std::int64_t>() > 1) {
    errors.push_back(fmt::format("format {} is newer than this app reads (format 1)",
                                 format->get<std::int64_t>()));
  } else if (!format->is_number_integer() || format->get<std::int64_t>() != 1) {
    errors.push_back("format must be the number 1");
  }

  std::string name;
  if (const Json* n = member("name"); !n) {
    errors.push_back("\"name\" is missing");
  } else if (!n->is_string()) {
    errors.push_back(fmt::format("name must be text, not {}", json_value_kind(*n)));
  } else {
    // Trimming comes first, so a line break at either end is dropped rather than reported as a
    // control character, and a name of spaces counts as empty.
    name = std::string(trim(n->get_ref<const std::string&>()));
    auto chars = scalars(name);
    if (chars.empty()) {
      errors.push_back("name is empty");
    } else if (chars.size() > 64) {
      errors.push_back("name is longer than 64 characters");
    } else if (std::any_of(chars.begin(), chars.end(),
                           [](char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); })) {
      errors.push_back("name has control characters");
    }
  }

  std::optional<bool> dark;
  if (const Json* d = member("dark")) {
    if (d->is_boolean()) {
      dark = d->get<bool>();
    } else {
      errors.push_back(fmt::format("dark must be true or false, not {}", json_value_kind(*d)));
    }
  }

  // Base stays non-null even when its value is wrong, while base_theme is set only for a known
  // key. The palette check below relies on that to avoid listing 17 missing colours after a
  // mistyped base.
  const BuiltinTheme* base_theme = nullptr;
  std::optional<std::string> base_text;
  const Json* base = member("base");
  if (base) {
    if (!base->is_string()) {
      errors.push_back(fmt::format("base must be text, not {}", json_value_kind(*base)));
    } else {
      base_text = base->get<std::string>();
      base_theme = builtin_theme_catalogue().find(*base_text);
      if (!base_theme)
        errors.push_back(fmt::format("base ‘{}’ isn't a built-in theme", *base_text));
    }
  }

  const Json* palette_value = member("palette");
  auto palette = check_colour_group(palette_value, "palette", kPaletteNames, "a palette colour",
                                    errors, notes);
  auto ui = check_colour_group(member("ui"), "ui", kUiNames, "a theme variable", errors, notes);
  auto terminal = check_colour_group(member("terminal"), "terminal", kTerminalNames,
                                     "a terminal colour", errors, notes);
  check_colour_group(member("syntax"), "syntax", kSyntaxNames, "a syntax colour", errors, notes);

  std::optional<nlohmann::ordered_json> font;
  if (const Json* f = member("font")) {
    if (auto checked = check_theme_font(*f)) {
      font = std::move(checked->font);
      notes.insert(notes.end(), checked->notes.begin(), checked->notes.end());
    } else {
      errors.push_back(checked.error());
    }
  }

  // A palette that isn't an object has already been reported, so it isn't also called incomplete;
  // an absent one lists all 17 names. Walking kPaletteNames gives them in canonical order.
  if (!base && !(palette_value && !palette_value->is_object())) {
    std::string missing;
    for (auto n : kPaletteNames)
      if (!palette.contains(std::string(n)))
        missing += (missing.empty() ? "" : ", ") + std::string(n);
    if (!missing.empty())
      errors.push_back(fmt::format(
          "palette is missing {} (without \"base\", all 17 colours are needed)", missing));
  }

  // Past this point either base_theme is set or the palette holds all 17 colours.
  if (!errors.empty()) return out;

  ParsedTheme theme;
  theme.name = std::move(name);
  theme.base = base_text;
  theme.font = std::move(font);
  // The file's colours go over the base's. Except for sel_bg the opacity digits are cut, so an
  // accent of "#4fd1c580" enters the arithmetic as "#4fd1c5".
  Palette merged = base_theme ? base_theme->palette : Palette();
  for (const auto& [n, colour] : palette)
    merged[n] = n == "sel_bg" ? colour.hex : colour.hex.substr(0, 7);
  // A base with no palette changes and no differing dark value reuses its ready-made colours.
  // Testing for a missing base before reading its dark flag prevents a null dereference, and means
  // the other branch always has a base.
  if (!palette.empty() || !base_theme || (dark && *dark != base_theme->dark)) {
    auto derived = derive_theme(merged, dark);
    theme.dark = derived.dark;
    theme.css = std::move(derived.css);
    theme.term = std::move(derived.term);
  } else {
    theme.dark = base_theme->dark;
    theme.css = base_theme->css;
    theme.term = base_theme->term;
  }
  // Direct settings come after derivation so that they win, and use the text form, which keeps an
  // rgba() opacity. They don't feed back into the colours derived from the palette.
  for (const auto& [n, colour] : ui) set_colour(theme.css, n, colour.text);
  for (const auto& [n, colour] : terminal) set_colour(theme.term, n, colour.text);
  // Built last from the final lists, so the swatch shows direct settings too; the order matches
  // DerivedTheme's swatch.
  theme.swatch = {colour_of(theme.term, "background"), colour_of(theme.css, "--accent"),
                  colour_of(theme.term, "red"),        colour_of(theme.term, "yellow"),
                  colour_of(theme.term, "green"),      colour_of(theme.term, "blue"),
                  colour_of(theme.term, "magenta")};
  out.theme = std::move(theme);
  return out;
}

// dump() supplies the quotes and escapes for the family, so only the fixed key names are written
// by hand.
std::string font_json_text(const Json& font) {
  std::vector<std::string> parts;
  for (const char* key : {"family", "size"})
    if (auto it = font.find(key); it != font.end())
      parts.push_back(fmt::format("\"{}\": {}", key, it->dump()));
  return "{ " + fmt::format("{}", fmt::join(parts, ", ")) + " }";
}

// The search starts at pos - 1 so that a line feed at pos itself isn't taken for the line's start;
// at 0 that would wrap round, hence the special case. With two spaces after "{\n", position 4
// gives true and 2. An empty stretch counts as blank.
std::pair<bool, size_t> line_is_blank_before(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  const size_t nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  bool blank = std::all_of(text.begin() + start, text.begin() + pos,
                           [](char c) { return c == ' ' || c == '\t'; });
  return {blank, start};
}

}  // namespace ot::user_themes
