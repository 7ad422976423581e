// A family that passes is safe inside double quotes in CSS and in the terminal widget's font
// list, which is why the character set is so narrow.
#include "fonts/font_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "fonts/letter_digit.hpp"

namespace ot::fonts {
namespace {

using Check = std::expected<void, std::string>;

Check fail(std::string why) {
  return std::unexpected(std::move(why));
}

std::expected<double, std::string> number_in(const nlohmann::json& value, double low, double high) {
  if (!value.is_number()) return std::unexpected(std::string("not a number"));
  const double n = value.get<double>();
  if (!std::isfinite(n)) return std::unexpected(std::string("not finite"));
  if (n < low || n > high) return std::unexpected(fmt::format("outside {} to {}", low, high));
  return n;
}

}  // namespace

Check font_family_check(std::string_view family) {
  // Strings held in a json value built in code need not be UTF-8; parsed ones always are.
  if (!core::is_utf8(family)) return fail("not UTF-8");
  const std::vector<char32_t> chars = core::code_points(family);
  if (chars.empty() || chars.size() > 64) return fail("not 1 to 64 characters");
  // Only the plain space passes the character test below, so it is the only white space that
  // could surround the name.
  if (chars.front() == U' ' || chars.back() == U' ') return fail("surrounding white space");
  if (chars.front() == U'.') return fail("starting with .");
  constexpr std::u32string_view kPunctuation = U" -_.&+()";
  char32_t previous = 0;
  for (const char32_t c : chars) {
    if (c == U' ' && previous == U' ') return fail("two spaces in a row");
    if (!is_letter_or_digit(c) && kPunctuation.find(c) == std::u32string_view::npos)
      return fail("a character not allowed");
    previous = c;
  }
  return {};
}

Check font_family_check(const nlohmann::json& value) {
  if (!value.is_string()) return fail("not a string");
  return font_family_check(std::string_view(value.get_ref<const std::string&>()));
}

Check font_size_check(const nlohmann::json& value) {
  const auto n = number_in(value, 8, 32);
  if (!n) return fail(n.error());
  if (*n * 2 != std::floor(*n * 2)) return fail("not a whole or half number");
  return {};
}

Check line_spacing_check(const nlohmann::json& value) {
  const auto n = number_in(value, 1, 2);
  if (!n) return fail(n.error());
  // Binary floats can't hold 1.18 exactly, so "two decimals" allows a little slack.
  const double hundredths = *n * 100;
  if (std::fabs(hundredths - std::round(hundredths)) > 1e-9) return fail("more than two decimals");
  return {};
}

Check bold_weight_check(const nlohmann::json& value) {
  // A float (700.0) is never a weight, whatever its value.
  std::int64_t n = 0;
  if (value.is_number_unsigned())
    n = static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1000));
  else if (value.is_number_integer())
    n = value.get<std::int64_t>();
  else
    return fail("not the integer 500, 600, 700 or 800");
  if (n != 500 && n != 600 && n != 700 && n != 800)
    return fail("not the integer 500, 600, 700 or 800");
  return {};
}

}  // namespace ot::fonts
