// The option keys of settings.json and the fixed rule each value must pass, both when the file
// is read and whenever a value is stored; a key outside the table is never accepted.
// Pure functions; any thread. Callers: the options store and its tests.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::settings {

// Every option key, in ascending byte order.
inline constexpr std::array<std::string_view, 18> kOptionKeys = {
    "audit_collector",    "audit_file_reads",
    "audit_regrant_fda",  "font_bold_weight",
    "font_family",        "font_ligatures",
    "font_size",          "line_height",
    "perm_build",         "perm_dismissed",
    "recent_expire_days", "restore_contents",
    "scrollback",         "shell",
    "terms_accepted",     "update_auto",
    "update_last_check",  "update_seen_version"};

// Nothing when the pair passes; else why not ("unknown key", "not a string", ...), for tests and
// diagnostics. The page only ever sees "invalid option <key>".
std::expected<void, std::string> option_rule_check(std::string_view key,
                                                   const nlohmann::json& value);

inline bool option_rule_ok(std::string_view key, const nlohmann::json& value) {
  return option_rule_check(key, value).has_value();
}

}  // namespace ot::settings
