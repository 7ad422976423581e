/*
 * Reads version texts strictly, puts them in a total order and writes them back in canonical form.
 * Parsing cuts the text from the right, build metadata first, then the pre-release, then the three
 * numbers, and any bad piece refuses the whole text. Comparison relies on what parsing ensured,
 * such as identifiers that aren't empty and pre-release numbers without leading zeros.
 */
#include "updates/version.hpp"

#include <algorithm>

namespace ot::updates {

namespace {

constexpr std::size_t kMaxVersionBytes = 40;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric part: digits only, no leading zero unless it is "0", and within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: with 1844674407370955161 read so far, a next digit of
    // 5 gives exactly UINT64_MAX, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Splits at dots. With pre set, a numeric identifier may not start with a zero: "rc.01" is refused
// as a pre-release but accepted as build metadata.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The empty test refuses an empty text, "a..b" and a trailing dot.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return std::nullopt;
    }
    // Numeric pre-release identifiers compare as numbers, so a leading zero would be ambiguous.
    if (pre && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    // Without leading zeros the longer number is the larger, so "9" ranks below "10" and numbers
    // past 64 bits need no conversion. Build identifiers may have leading zeros, so there "01"
    // ranks above "2".
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A number ranks below a word, so 1.0.0-1 comes before 1.0.0-alpha.
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When one list begins the other, the shorter ranks lower: alpha comes before alpha.1.
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // Relies on identifiers not being empty, since an empty first part would lose its dot.
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (pre.empty() != other.pre.empty()) {
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Here both versions have a pre-release or neither does, and two empty lists compare equal.
  if (auto c = compare_lists(pre, other.pre); c != 0) return c;
  return compare_lists(build, other.build);
}

std::optional<Version> parse_version(std::string_view text) {
  // The length is checked before trimming, so blanks at the ends count towards the limit.
  if (text.size() > kMaxVersionBytes) return std::nullopt;
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);

  Version version;
  // The plus sign must be looked for before the dash, because build metadata may hold dashes:
  // 1.0.0+a-b has no pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates, so 1.0.0-rc-1 has the single identifier "rc-1".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *numbers[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return version;
}

// For a version that came from parse_version this gives back the parsed text without its outer
// blanks.
std::string version_text(const Version& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  if (!version.pre.empty()) out += "-" + join(version.pre);
  if (!version.build.empty()) out += "+" + join(version.build);
  return out;
}

}  // namespace ot::updates
