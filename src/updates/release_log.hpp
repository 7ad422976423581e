// The update log's records and the pure rules around them: reading a version list, cleaning
// dates and notes, merging lists, and grouping a list against the running version. Pure; any
// thread. Callers: the release cache, the update checks and the update-log commands.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/version.hpp"

namespace ot::updates {

inline constexpr std::size_t kMaxReleases = 1000;
inline constexpr std::size_t kMaxNotesChars = 4000;

struct Release {
  std::string version;  // canonical text
  std::string date;     // YYYY-MM-DD or ""
  std::string notes;    // cleaned plain text
  bool available = true;
  bool operator==(const Release&) const = default;
};

// Newest first, one record per version, at most kMaxReleases.
using ReleaseList = std::vector<Release>;

// The first ten characters of the trimmed text when they read YYYY-MM-DD (ASCII digits), else "".
std::string release_date(std::string_view text);

// Line ends made LF, control characters other than tab and LF dropped, at most 4000 characters
// kept, blanks trimmed at both ends.
std::string clean_notes(std::string_view text);

nlohmann::json release_to_json(const Release& release);

// A version list's bytes (the version list on the update host, or update-history.json): the
// usable records, first of each version kept, newest first, cut to the newest 1000.
std::expected<ReleaseList, std::string> parse_version_list(std::string_view bytes);

// The file form of a list: {"releases": [...]}, two-space indent.
std::string render_version_list(const ReleaseList& list);

// cached then incoming, later records replacing earlier ones of the same version, newest first,
// cut to 1000; records whose version doesn't parse are left out.
ReleaseList merge_releases(const ReleaseList& cached, const ReleaseList& incoming);

// The feed URL's folder with "<name>.json" in place of its file name; none when the URL has no
// https:// or http:// host part before its last "/".
std::optional<std::string> feed_sibling_url(std::string_view feed_url, std::string_view name);

// The groups of the update log (without its source word): available (newer than the running
// version, up to the offered one), installed, new (older, newer than from) and past.
nlohmann::json group_update_log(const ReleaseList& list, const std::string& current,
                                const std::optional<std::string>& offered,
                                const std::optional<std::string>& from);

// Whether the log holds a version the person hasn't been shown since from (or, with no from,
// the running version itself).
bool log_has_new_versions(const std::optional<Version>& current, const std::optional<Version>& from,
                          const ReleaseList& list);

}  // namespace ot::updates
