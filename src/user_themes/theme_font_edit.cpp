// theme.json may hold comments and trailing commas and is the person's own file, so the font is
// edited into the text rather than the file being written out again from parsed JSON; the
// result is read back with the same reader the themes folder uses before anything is written.
#include "user_themes/theme_font_edit.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "ipc/state.hpp"
#include "platform/shell.hpp"
#include "user_themes/theme_file.hpp"
#include "user_themes/theme_font.hpp"

namespace ot::user_themes {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kNotEditable = "theme.json isn't a JSON object Ombrel can edit";

// Holds offsets into the scanned text, so any edit makes them stale. colon and comma stay npos
// until one is seen; npos in comma marks a last member with no trailing comma.
struct Member {
  std::string key;
  size_t key_start = 0;
  size_t colon = npos;
  size_t value_end = 0;  // one past the value's last character
  size_t comma = npos;
};

struct ObjectScan {
  size_t open = 0;
  std::vector<Member> members;
};

// One pass over the text: white space and comments skipped, strings read whole, brackets
// nested; only the top-level object's members are recorded.
std::optional<ObjectScan> scan_object(std::string_view t) {
  ObjectScan scan;
  std::vector<char> open;
  bool opened = false;
  // True after the outer brace and after each of its commas, when only a key or the closing brace
  // may follow.
  bool expect_key = false;
  const size_t n = t.size();
  size_t i = 0;
  auto touch = [&](size_t end) {
    if (!scan.members.empty()) scan.members.back().value_end = end;
  };
  while (i < n) {
    const char c = t[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      const size_t end = t.find("*/", i + 2);
      if (end == npos) return std::nullopt;
      i = end + 2;
      continue;
    }
    if (c == '/' && i + 1 < n && t[i + 1] == '/') {
      const size_t end = t.find('\n', i + 2);
      i = end == npos ? n : end;
      continue;
    }
    if (open.empty()) {
      // Only the one object may stand at the outermost level.
      if (c != '{' || opened) return std::nullopt;
      opened = true;
      scan.open = i;
      open.push_back('{');
      expect_key = true;
      ++i;
      continue;
    }
    const bool top = open.size() == 1;
    if (c == '"') {
      const size_t start = i++;
      while (i < n && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
      // A backslash steps over two characters, so an escaped quote doesn't end the string; that
      // step can overshoot the end, hence >=.
      if (i >= n) return std::nullopt;
      ++i;
      if (top && expect_key) {
        const json key = json::parse(t.substr(start, i - start), nullptr, false);
        if (!key.is_string()) return std::nullopt;
        // value_end starts at the end of the key and passes the colon only once part of a value is
        // seen; edit_theme_font_text uses this to spot a key without a value.
        scan.members.push_back({key.get<std::string>(), start, npos, i, npos});
        expect_key = false;
      } else {
        touch(i);
      }
      continue;
    }
    // Refusing everything else here also means that at least one member exists whenever the comma
    // and colon branches below call back().
    if (top && expect_key && c != '}') return std::nullopt;
    if (c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      if (open.back() != (c == '}' ? '{' : '[')) return std::nullopt;
      open.pop_back();
      // A nested bracket that closes is part of the current value; the outer brace must not
      // stretch the last member.
      if (!open.empty()) touch(i + 1);
    } else if (top && c == ',') {
      scan.members.back().comma = i;
      expect_key = true;
    } else if (top && c == ':' && scan.members.back().colon == npos) {
      scan.members.back().colon = i;
    } else {
      touch(i + 1);
    }
    ++i;
  }
  if (!opened || !open.empty()) return std::nullopt;
  return scan;
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// The line break the text uses at the end of the line before pos's line.
std::string_view line_break_before(std::string_view t, size_t line_start) {
  return line_start >= 2 && t[line_start - 2] == '\r' ? "\r\n" : "\n";
}

// Swaps the half-open range from..to for the new text; equal bounds make it a pure insertion.
// Needs from <= to <= t.size().
std::string replaced(std::string_view t, size_t from, size_t to, std::string_view with) {
  std::string out(t.substr(0, from));
  out += with;
  out += t.substr(to);
  return out;
}

// Puts the member right after name if there is one, else before the first member. A target on a
// line of its own gets a new line above it, with its indentation and line ending copied.
std::string insert_font(std::string_view t, const ObjectScan& scan, const std::string& member) {
  const auto& ms = scan.members;
  if (ms.empty()) return replaced(t, scan.open + 1, scan.open + 1, " " + member + " ");
  auto name = std::find_if(ms.begin(), ms.end(), [](const Member& m) { return m.key == "name"; });
  // With name last, {"name": "A"} becomes {"name": "A", "font": ...}. A trailing comma after name
  // ends up behind the font, where it is still only a trailing comma.
  if (name != ms.end() && name + 1 == ms.end())
    return replaced(t, name->value_end, name->value_end, ", " + member);
  const Member& target = name == ms.end() ? ms.front() : *(name + 1);
  const auto [alone, line_start] = line_is_blank_before(t, target.key_start);
  if (alone) {
    const std::string line = std::string(t.substr(line_start, target.key_start - line_start)) +
                             member + "," + std::string(line_break_before(t, line_start));
    return replaced(t, line_start, line_start, line);
  }
  return replaced(t, target.key_start, target.key_start, member + ", ");
}

// k must index a member of scan, and t must be the text scan was made from. One comma goes with
// the member: its own if it has one, else the one before it.
std::string remove_font(std::string_view t, const ObjectScan& scan, size_t k) {
  const Member& m = scan.members[k];
  if (m.comma != npos) {
    size_t after = m.comma + 1;
    while (after < t.size() && blank(t[after])) ++after;
    size_t line_end = npos;  // one past the line break that ends the comma's line
    if (after == t.size())
      line_end = after;
    else if (t[after] == '\n')
      line_end = after + 1;
    else if (t[after] == '\r' && after + 1 < t.size() && t[after + 1] == '\n')
      line_end = after + 2;
    const auto [alone, line_start] = line_is_blank_before(t, m.key_start);
    // Taking the line break as well leaves no empty line behind.
    if (alone && line_end != npos) return replaced(t, line_start, line_end, "");
    // The member ends its line but shares the start with other text, so the blanks before it go
    // and the line break stays: "a": 1, "font": {}, becomes "a": 1,
    if (line_end != npos) {
      size_t from = m.key_start;
      while (from > 0 && blank(t[from - 1])) --from;
      return replaced(t, from, m.comma + 1, "");
    }
    return replaced(t, m.key_start, after, "");
  }
  // scan_object accepts a further key only after a comma, so the previous member's comma is set
  // here.
  if (k > 0) return replaced(t, scan.members[k - 1].comma, m.value_end, "");
  return replaced(t, m.key_start, m.value_end, "");
}

}  // namespace

std::expected<std::string, std::string> edit_theme_font_text(std::string_view text,
                                                             const json& font) {
  const auto scan = scan_object(text);
  if (!scan) return std::unexpected(std::string(kNotEditable));
  const auto& ms = scan->members;
  const auto at =
      std::find_if(ms.begin(), ms.end(), [](const Member& m) { return m.key == "font"; });

  std::string out;
  if (font.is_null()) {
    if (at == ms.end()) return std::string(text);
    out = remove_font(text, *scan, static_cast<size_t>(at - ms.begin()));
  } else if (at != ms.end()) {
    // Without a value, value_end lies at or before the colon, and the range replaced below would
    // run backwards.
    if (at->colon == npos || at->colon >= at->value_end)
      return std::unexpected(std::string("theme.json's font can't be edited"));
    out = replaced(text, at->colon + 1, at->value_end, " " + font_json_text(font));
  } else {
    out = insert_font(text, *scan, "\"font\": " + font_json_text(font));
  }
  return out;
}

std::expected<std::string, std::string> edit_theme_font(std::string_view text, const json& font) {
  auto edited = edit_theme_font_text(text, font);
  if (!edited) return edited;
  const std::string& out = *edited;
  // The scan finds positions but doesn't judge values, so the edited text has to pass the real
  // reader.
  const ThemeFileCheck check = parse_theme_json(out);
  if (!check.theme)
    return std::unexpected(check.errors.empty() ? std::string("the edited theme.json doesn't load")
                                                : check.errors.front());
  // The parsed font is ordered JSON, so it goes through text into the plain type first; member
  // order then plays no part in the comparison.
  const bool kept = font.is_null()
                        ? !check.theme->font
                        : check.theme->font && json::parse(check.theme->font->dump()) == font;
  if (!kept) return std::unexpected(std::string("the edited theme.json didn't keep the font"));
  return out;
}

std::expected<json, std::string> set_user_theme_font(UserThemes& themes, const std::string& id,
                                                     const json& font) {
  json wanted = nullptr;
  if (!font.is_null()) {
    auto checked = check_theme_font(font);
    if (!checked) return std::unexpected(checked.error());
    wanted = json::parse(checked->font.dump());
  }

  // The watcher's loads take the same lock, so the file can't be reloaded half way through.
  std::lock_guard lock(themes.load_mutex());
  // A copy, so entry stays valid for as long as this local lives.
  const json list = themes.list();
  const json* entry = nullptr;
  if (list.contains("themes") && list["themes"].is_array())
    for (const auto& theme : list["themes"])
      if (theme.value("id", json()) == id && theme.contains("folder") &&
          theme["folder"].is_string()) {
        entry = &theme;
        break;
      }
  if (!entry) return std::unexpected(std::string("that isn't one of your themes"));
  const auto& folder = (*entry)["folder"].get_ref<const std::string&>();
  // The name becomes one path component, so separators and a leading dot, which covers "..", are
  // refused. The length 3 is spelt out because the set ends in a NUL that a plain literal would
  // stop at.
  if (folder.empty() || folder.front() == '.' ||
      folder.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::unexpected(std::string("that theme's folder can't be edited"));

  const fs::path file = themes.dir() / folder / "theme.json";
  std::error_code ec;
  // Examines the entry itself, not a link's target: the rename below would put a plain file in the
  // link's place and leave the target unedited.
  const fs::file_status seen = fs::symlink_status(file, ec);
  if (ec) return std::unexpected(fmt::format("theme.json can't be read ({})", ec.message()));
  if (!fs::is_regular_file(seen))
    return std::unexpected(std::string("theme.json is a link or not a file; edit it by hand"));
  const auto size = fs::file_size(file, ec);
  if (!ec && size > kMaxThemeFileBytes)
    return std::unexpected(std::string("theme.json is too big (over 256 KB)"));
  auto text = core::read_regular_file(file, kMaxThemeFileBytes);
  if (!text && text.error().err == EFBIG)
    return std::unexpected(std::string("theme.json is too big (over 256 KB)"));
  if (!text)
    return std::unexpected(fmt::format("theme.json can't be read ({})", text.error().text));

  auto edited = edit_theme_font(*text, wanted);
  if (!edited) return std::unexpected(edited.error());
  if (*edited != *text) {
    // Sits beside theme.json so that the rename stays on one file system and swaps the file in one
    // step. A leftover from an interrupted save is removed first, and the old permission bits are
    // handed on because the rename installs a new file.
    const fs::path temp = themes.dir() / folder / ".theme.json.ombrel-tmp";
    fs::remove(temp, ec);
    const auto mode = static_cast<mode_t>(seen.permissions() & fs::perms::mask);
    if (auto written = core::write_exclusive_file(temp, *edited, mode); !written)
      return std::unexpected(fmt::format("theme.json can't be saved ({})", written.error()));
    fs::rename(temp, file, ec);
    if (ec) return std::unexpected(fmt::format("theme.json can't be saved ({})", ec.message()));
  }
  // The load lock is already held, so this is the variant that doesn't take it. It runs even when
  // the text didn't change.
  return load_user_themes_locked(themes);
}

std::expected<json, std::string> user_theme_font(const ipc::Call& call) {
  auto themes = ipc::state<UserThemes>(call, "user_themes");
  if (!themes) return std::unexpected(themes.error());
  auto id = call.args.text("id");
  if (!id) return std::unexpected(id.error());
  auto font = call.args.value("font");
  if (!font) return std::unexpected(font.error());
  auto list = set_user_theme_font(**themes, *id, *font);
  if (!list) return list;
  // Windows hear of the new list only after success; an error goes back to the caller alone.
  call.app.emit_all("user-themes", *list);
  return list;
}

}  // namespace ot::user_themes
