/*
 * Decides whether JSON has the shape of an acceptance: terms_record_valid checks the members and
 * leaves the version's text to is_terms_date, which tests the shape first and the ranges after.
 */
#include "terms/terms_record.hpp"

#include <cstdint>

namespace ot::terms {
namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

int two_digits(std::string_view text, std::size_t at) {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

bool is_terms_date(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) {
      if (text[i] != '-') return false;
    } else if (!digit(text[i])) {
      return false;
    }
  }
  // The loop has proved these positions to be digits, as two_digits needs: "2026-12-04" gives 1 *
  // 10 + 2 = 12 and 0 * 10 + 4 = 4.
  const int month = two_digits(text, 5);
  const int day = two_digits(text, 8);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool terms_record_valid(const nlohmann::json& value) {
  // Exactly two members, with both names found below, leaves no room for a third.
  if (!value.is_object() || value.size() != 2) return false;
  const auto version = value.find("version");
  const auto at = value.find("at");
  if (version == value.end() || at == value.end()) return false;
  // The type test comes first because get_ref throws on a value that isn't a string.
  if (!version->is_string() || !is_terms_date(version->get_ref<const std::string&>())) return false;
  // The parser keeps non-negative integers unsigned; values built in code may be signed.
  return at->is_number_unsigned() || (at->is_number_integer() && at->get<std::int64_t>() >= 0);
}

}  // namespace ot::terms
