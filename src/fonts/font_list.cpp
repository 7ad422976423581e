// The bundled family is always offered first by the page, so it is never among the installed.
#include "fonts/font_list.hpp"

#include <algorithm>
#include <set>

#include "fonts/font_rules.hpp"
#include "platform/font_faces.hpp"

namespace ot::fonts {

std::vector<std::string> monospace_families(const std::vector<std::string>& face_families) {
  const std::set<std::string> unique(face_families.begin(), face_families.end());
  std::vector<std::string> names;
  for (const auto& name : unique)
    if (name != kBundledFamily && valid_font_family(std::string_view(name))) names.push_back(name);
  // ASCII letters are folded; names in other scripts keep byte order among themselves. The set
  // already put names that fold alike in byte order, and the stable sort keeps it.
  auto lower = [](const std::string& s) {
    std::string out = s;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  return names;
}

std::vector<std::string> list_monospace_fonts() {
  return monospace_families(platform::monospace_face_families());
}

nlohmann::json fonts_list_reply() {
  return {{"bundled", std::string(kBundledFamily)}, {"installed", list_monospace_fonts()}};
}

std::expected<nlohmann::json, std::string> fonts_list(const ipc::Call&) {
  return fonts_list_reply();
}

}  // namespace ot::fonts
