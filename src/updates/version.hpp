// Semantic Versioning 2.0.0 versions as the updater reads them from feeds, version lists and the
// options: parsing, the canonical text and the precedence order. Pure; any thread.
// Build metadata is kept: two versions that differ only in it are different versions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build metadata identifiers, in order

  // Precedence first; versions of equal precedence are ordered by their build metadata, so the
  // order is total and equality means the same canonical text.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const = default;
};

// None for a text longer than 40 bytes; otherwise the text without blanks at either end, parsed
// strictly (no leading "v", no leading zeros in numbers, identifiers not empty).
std::optional<Version> parse_version(std::string_view text);

// major.minor.patch[-pre][+build].
std::string version_text(const Version& version);

}  // namespace ot::updates
