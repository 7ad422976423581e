/*
 * Decides whether a key and value may be stored as an option. A constant table pairs each key with
 * a check function, and the lookup runs the one check that matches or refuses the key. The small
 * checks for integers, choices and words return either nothing or a short reason, and the table's
 * lambdas bind them to each option's own limits. No state is kept between calls.
 */
#include "settings/option_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "fonts/font_rules.hpp"
#include "terms/terms_record.hpp"

namespace ot::settings {
namespace {

using nlohmann::json;
using Check = std::expected<void, std::string>;

Check fail(std::string why) {
  return std::unexpected(std::move(why));
}

// Parsed JSON keeps non-negative integers unsigned, but values built in code may be signed; a
// float (700.0, 7e2) is never an integer here, whatever its value.
std::optional<std::uint64_t> json_integer(const json& value) {
  // The unsigned case comes first because values above the signed 64-bit range fit only there; the
  // signed branch then needs just the test against negatives.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Both bounds are allowed: with 1000 to 250000, 1000 and 250000 pass while 999 and 250001 fail.
Check integer_in(const json& value, std::uint64_t low, std::uint64_t high) {
  const auto n = json_integer(value);
  if (!n) return fail("not a non-negative integer");
  if (*n < low || *n > high) return fail(fmt::format("outside {} to {}", low, high));
  return {};
}

Check boolean(const json& value) {
  if (!value.is_boolean()) return fail("not true or false");
  return {};
}

// The comparison is exact, so case and surrounding spaces count.
Check one_of(const json& value, std::initializer_list<std::string_view> choices) {
  if (!value.is_string()) return fail("not a string");
  const auto& text = value.get_ref<const std::string&>();
  if (std::find(choices.begin(), choices.end(), text) == choices.end()) return fail("not a choice");
  return {};
}

// A string of at most max_bytes bytes, each an ASCII letter or digit or one of extra.
Check ascii_word(const json& value, std::size_t max_bytes, std::string_view extra) {
  if (!value.is_string()) return fail("not a string");
  const auto& text = value.get_ref<const std::string&>();
  // Only the upper length is limited, so an empty string passes.
  if (text.size() > max_bytes) return fail(fmt::format("longer than {} bytes", max_bytes));
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return fail("a character not allowed");
  }
  return {};
}

// Strings held in a json value built in code need not be UTF-8; parsed ones always are.
std::expected<std::vector<char32_t>, std::string> utf8_string(const json& value) {
  if (!value.is_string()) return std::unexpected(std::string("not a string"));
  const auto& text = value.get_ref<const std::string&>();
  if (!core::is_utf8(text)) return std::unexpected(std::string("not UTF-8"));
  return core::code_points(text);
}

// Control characters are sought among code points, not bytes: É is stored as C3 89, and a byte
// test would take its 89 for a control character. The length limit does count bytes, so accented
// text reaches it with fewer characters.
Check shell_rule(const json& value) {
  const auto chars = utf8_string(value);
  if (!chars) return fail(chars.error());
  // utf8_string has already proved that the value is a string; get_ref would throw on another
  // type.
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return {};  // the person's login shell
  if (text.front() != '/') return fail("not starting with /");
  if (text.size() > 1024) return fail("longer than 1024 bytes");
  for (const char32_t c : *chars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fail("a control character");
  }
  return {};
}

Check update_last_check_rule(const json& value) {
  if (!json_integer(value)) return fail("not a non-negative integer");
  return {};
}

Check terms_record_rule(const json& value) {
  if (!terms::terms_record_valid(value)) return fail("not a terms record");
  return {};
}

// A plain function pointer keeps the table constexpr; lambdas convert to it only while they
// capture nothing.
struct OptionRule {
  std::string_view key;
  Check (*check)(const json&);
};

constexpr OptionRule kRules[] = {
    {"audit_collector",
     [](const json& v) {
       return one_of(v, {"default", "helper"});
     }},
    {"audit_file_reads",
     [](const json& v) {
       return one_of(v, {"all", "none", "sensitive"});
     }},
    {"audit_regrant_fda", boolean},
    {"font_bold_weight", fonts::bold_weight_check},
    {"font_family", [](const json& v) { return fonts::font_family_check(v); }},
    {"font_ligatures", boolean},
    {"font_size", fonts::font_size_check},
    {"line_height", fonts::line_spacing_check},
    {"perm_build", [](const json& v) { return ascii_word(v, 64, "-"); }},
    {"perm_dismissed", [](const json& v) { return ascii_word(v, 64, "-"); }},
    {"recent_expire_days", [](const json& v) { return integer_in(v, 0, 3650); }},
    {"restore_contents", boolean},
    {"scrollback", [](const json& v) { return integer_in(v, 1000, 250000); }},
    {"shell", shell_rule},
    {"terms_accepted", terms_record_rule},
    {"update_auto", boolean},
    {"update_last_check", update_last_check_rule},
    {"update_seen_version", [](const json& v) { return ascii_word(v, 40, "+-."); }},
};

// The published key list and the rule table must name the same keys in the same order.
constexpr bool rules_match_keys() {
  // Equal lengths are established first, so i is a valid index into both lists.
  if (std::size(kRules) != kOptionKeys.size()) return false;
  for (std::size_t i = 0; i < kOptionKeys.size(); ++i) {
    if (kRules[i].key != kOptionKeys[i]) return false;
  }
  return true;
}
// A key added to one list alone, or at a different position, stops the build instead of being
// refused at run time.
static_assert(rules_match_keys());

}  // namespace

std::expected<void, std::string> option_rule_check(std::string_view key, const json& value) {
  // Keys must match exactly, and the first match decides.
  for (const auto& rule : kRules) {
    if (rule.key == key) return rule.check(value);
  }
  return fail("unknown key");
}

}  // namespace ot::settings
