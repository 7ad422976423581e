// A configuration of our own per call: the one the toolkit uses on the main thread caches its
// font set and is not safe to share across threads, and a new one sees newly installed fonts.
#include "platform/font_faces.hpp"

#include <cstring>
#include <memory>

#include <fontconfig/fontconfig.h>

namespace ot::platform {
namespace {

struct ConfigFree {
  void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct ObjectSetFree {
  void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};
struct FontSetFree {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

constexpr std::size_t kMaxNameBytes = 4095;

}  // namespace

std::vector<std::string> monospace_face_families() {
  std::vector<std::string> names;
  std::unique_ptr<FcConfig, ConfigFree> config(FcInitLoadConfigAndFonts());
  if (!config) return names;
  std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
  std::unique_ptr<FcObjectSet, ObjectSetFree> objects(
      FcObjectSetBuild(FC_FAMILY, FC_SPACING, static_cast<char*>(nullptr)));
  if (!pattern || !objects) return names;
  std::unique_ptr<FcFontSet, FontSetFree> set(
      FcFontList(config.get(), pattern.get(), objects.get()));
  if (!set) return names;
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* face = set->fonts[i];
    int spacing = 0;
    if (FcPatternGetInteger(face, FC_SPACING, 0, &spacing) != FcResultMatch) continue;
    if (spacing != FC_MONO && spacing != FC_DUAL && spacing != FC_CHARCELL) continue;
    FcChar8* family = nullptr;
    if (FcPatternGetString(face, FC_FAMILY, 0, &family) != FcResultMatch || !family) continue;
    const char* text = reinterpret_cast<const char*>(family);
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > kMaxNameBytes) continue;
    names.emplace_back(text, length);
  }
  return names;
}

}  // namespace ot::platform
