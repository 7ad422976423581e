/*
 * Turns version lists into clean, ordered records and compares them with the running version.
 * Parsing and merging both collect records in a map keyed by the parsed version, which removes
 * duplicates and sorts by version, not by text; they then share one step that reverses and cuts
 * it. Grouping and the check for new versions parse the stored version text again and skip what
 * doesn't parse.
 */
#include "updates/release_log.hpp"

#include <algorithm>
#include <map>

#include "core/json_file.hpp"
#include "core/utf8.hpp"

namespace ot::updates {

namespace {

using nlohmann::json;

bool is_blank(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
         c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Tab (0x09) and line feed (0x0A) fall in the gap between the ranges. A carriage return is inside
// them, so clean_notes converts it before asking.
bool is_dropped_control(char32_t c) {
  return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

std::vector<char32_t> trimmed(std::vector<char32_t> chars) {
  auto begin = std::find_if_not(chars.begin(), chars.end(), is_blank);
  // The backward search stops at begin, so text of blanks alone gives an empty range and not a
  // reversed one.
  auto end =
      std::find_if_not(chars.rbegin(), std::vector<char32_t>::reverse_iterator(begin), is_blank)
          .base();
  return {begin, end};
}

// A missing member and one of another type both read as "", so a bad date or note doesn't cost the
// record.
std::string string_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sorted newest first and cut; each version once (the caller made them unique).
ReleaseList ordered(std::map<Version, Release> by_version) {
  ReleaseList list;
  list.reserve(std::min(by_version.size(), kMaxReleases));
  // The map ascends, so walking it backwards gives newest first, and the cut drops the oldest.
  for (auto it = by_version.rbegin(); it != by_version.rend() && list.size() < kMaxReleases; ++it) {
    list.push_back(std::move(it->second));
  }
  return list;
}

}  // namespace

std::string release_date(std::string_view text) {
  const auto chars = trimmed(core::code_points(text));
  // Counted in code points, not bytes. "2026-12-04T10:00:00Z" gives "2026-12-04"; only the shape
  // is tested, not the month or day.
  if (chars.size() < 10) return {};
  std::string date;
  for (std::size_t i = 0; i < 10; ++i) {
    const char32_t c = chars[i];
    const bool ok = (i == 4 || i == 7) ? c == U'-' : (c >= U'0' && c <= U'9');
    if (!ok) return {};
    date += static_cast<char>(c);
  }
  return date;
}

std::string clean_notes(std::string_view text) {
  const auto chars = core::code_points(text);
  std::vector<char32_t> kept;
  // The limit counts kept characters, so dropped controls don't use it up. Trimming comes later,
  // so blanks at the start do count and the result can be shorter than the limit.
  for (std::size_t i = 0; i < chars.size() && kept.size() < kMaxNotesChars; ++i) {
    char32_t c = chars[i];
    if (c == U'\r') {
      // Skips the line feed of a CR LF pair, so that the pair becomes one line end; a lone CR
      // becomes one too.
      if (i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
      c = U'\n';
    }
    if (is_dropped_control(c)) continue;
    kept.push_back(c);
  }
  std::string out;
  for (char32_t c : trimmed(std::move(kept))) core::append_utf8(out, c);
  return out;
}

json release_to_json(const Release& release) {
  return json{{"version", release.version},
              {"date", release.date},
              {"notes", release.notes},
              {"available", release.available}};
}

std::expected<ReleaseList, std::string> parse_version_list(std::string_view bytes) {
  auto parsed = core::parse_json_text(bytes);
  if (!parsed) return std::unexpected("not a version list: " + parsed.error());
  const json& value = *parsed;
  if (!value.is_object() || !value.contains("releases") || !value.at("releases").is_array()) {
    return std::unexpected(std::string("not a version list"));
  }
  std::map<Version, Release> by_version;
  for (const json& element : value.at("releases")) {
    // From here on a bad element is skipped and the rest of the list still counts; only a wrong
    // outer shape is an error.
    if (!element.is_object()) continue;
    auto it = element.find("version");
    if (it == element.end() || !it->is_string()) continue;
    auto version = parse_version(it->get_ref<const std::string&>());
    if (!version) continue;
    Release release;
    // Written back from the parsed value, so that the stored text is canonical however the list
    // spelled it.
    release.version = version_text(*version);
    release.date = release_date(string_member(element, "date"));
    release.notes = clean_notes(string_member(element, "notes"));
    auto available = element.find("available");
    // Only a literal false marks a release unavailable; a missing member, null or another type
    // leaves it available.
    release.available = !(available != element.end() && *available == false);
    // try_emplace does nothing when the version is already there, which keeps the first record.
    by_version.try_emplace(std::move(*version), std::move(release));
  }
  return ordered(std::move(by_version));
}

std::string render_version_list(const ReleaseList& list) {
  json releases = json::array();
  for (const auto& release : list) releases.push_back(release_to_json(release));
  return json{{"releases", std::move(releases)}}.dump(2) + "\n";
}

ReleaseList merge_releases(const ReleaseList& cached, const ReleaseList& incoming) {
  std::map<Version, Release> by_version;
  // The order matters: insert_or_assign lets the later list win, so incoming replaces cached.
  for (const ReleaseList* list : {&cached, &incoming}) {
    for (const auto& release : *list) {
      if (auto version = parse_version(release.version)) {
        by_version.insert_or_assign(std::move(*version), release);
      }
    }
  }
  return ordered(std::move(by_version));
}

std::optional<std::string> feed_sibling_url(std::string_view feed_url, std::string_view name) {
  const std::size_t slash = feed_url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view base = feed_url.substr(0, slash);
  std::string_view rest;
  if (base.starts_with("https://")) {
    rest = base.substr(8);
  } else if (base.starts_with("http://")) {
    rest = base.substr(7);
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  return std::string(base) + "/" + std::string(name) + ".json";
}

// With 1.2.0 running, 1.4.0 offered and from 1.0.0: 1.5.0 is left out, 1.4.0 and 1.3.0 are
// available, 1.2.0 is installed, 1.1.0 is new and 1.0.0 is past. The groups keep the list's order.
json group_update_log(const ReleaseList& list, const std::string& current,
                      const std::optional<std::string>& offered,
                      const std::optional<std::string>& from) {
  const auto running = parse_version(current);
  const auto offered_version = offered ? parse_version(*offered) : std::nullopt;
  const auto from_version = from ? parse_version(*from) : std::nullopt;
  json available = json::array(), fresh = json::array(), past = json::array();
  json installed = nullptr;
  for (const auto& release : list) {
    const auto v = parse_version(release.version);
    if (!v) continue;
    if (running && *v == *running) {
      installed = release_to_json(release);
    } else if (running && *v > *running) {
      // Newer releases are left out when nothing is offered, and must not fall through to the
      // groups for older ones.
      if (offered_version && *v <= *offered_version) available.push_back(release_to_json(release));
    } else if (from_version && *v > *from_version) {
      fresh.push_back(release_to_json(release));
    } else {
      past.push_back(release_to_json(release));
    }
  }
  auto canonical = [](const std::optional<Version>& v) {
    return v ? json(version_text(*v)) : json(nullptr);
  };
  // current goes out as it was given, while offered and from are canonical, or null when absent or
  // unreadable.
  return json{{"current", current},
              {"offered", canonical(offered_version)},
              {"from", canonical(from_version)},
              {"available", std::move(available)},
              {"installed", std::move(installed)},
              {"new", std::move(fresh)},
              {"past", std::move(past)}};
}

bool log_has_new_versions(const std::optional<Version>& current, const std::optional<Version>& from,
                          const ReleaseList& list) {
  if (!current) return false;
  for (const auto& release : list) {
    const auto v = parse_version(release.version);
    if (!v || *v > *current) continue;
    // With from, a version above it and up to the running one counts; without it, only a record of
    // the running version does, so older history alone announces nothing.
    if (from ? *v > *from : *v == *current) return true;
  }
  return false;
}

}  // namespace ot::updates
