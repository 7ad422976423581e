// The engine's drawing policy from the GL renderer: the rule itself, without the probe.
#include "platform/render_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace ot::shell {

namespace {

// Picks between full acceleration and none: compositing and WebGL are switched together. A forced
// word decides first, then a missing renderer, then the renderer's name, and each outcome carries
// its reason.
bool is_software(std::string_view renderer) {
  std::string lower(renderer);
  // The names below are lower case, so the input must be too; taking unsigned char keeps tolower
  // defined for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  static constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                                "software rasterizer", "lavapipe"};
  // A match anywhere in the name is enough, so "LLVMpipe (256 bits)" counts as software.
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

RenderPolicy software(std::string reason) {
  return {false, false, std::move(reason)};
}

}  // namespace

RenderPolicy choose_render_policy(const std::optional<std::string>& gl_renderer,
                                  std::string_view forced) {
  if (forced == "gpu") return {true, true, "compositing and WebGL on: OT_RENDER=gpu"};
  if (forced == "software") return software("compositing and WebGL off: OT_RENDER=software");
  // Has to come before the name is looked at, since an empty optional can't be dereferenced.
  if (!gl_renderer) return software("compositing and WebGL off: no GPU found");
  if (is_software(*gl_renderer)) {
    return software(fmt::format("compositing and WebGL off: GL renderer \"{}\" draws in software",
                                *gl_renderer));
  }
  return {true, true, fmt::format("compositing and WebGL on: GL renderer \"{}\"", *gl_renderer)};
}

}  // namespace ot::shell
