#include "assets/mime.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace ot::assets {
namespace {

struct MimeRule {
  std::string_view suffix;  // compared without regard to case
  std::string_view type;
};

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Whole-name rules carry no dot: the checksum list has no extension of its own.
constexpr std::array kWholeNames = {
    MimeRule{"SHA256SUMS", kPlainText},
};

constexpr std::array kExtensions = {
    MimeRule{"html", "text/html; charset=utf-8"},
    MimeRule{"js", "text/javascript"},
    MimeRule{"css", "text/css"},
    MimeRule{"json", "application/json"},
    MimeRule{"woff2", "font/woff2"},
    MimeRule{"md", "text/markdown"},
    MimeRule{"txt", kPlainText},
    MimeRule{"LICENSE", kPlainText},
    MimeRule{"png", "image/png"},
    MimeRule{"svg", "image/svg+xml"},
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string_view mime_type(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);

  for (const auto& rule : kWholeNames) {
    if (equal_ignoring_case(name, rule.suffix)) return rule.type;
  }
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& rule : kExtensions) {
    if (equal_ignoring_case(extension, rule.suffix)) return rule.type;
  }
  return "application/octet-stream";
}

}  // namespace ot::assets
