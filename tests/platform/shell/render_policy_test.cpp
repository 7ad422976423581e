// The drawing policy from the GL renderer: software renderers lose compositing and WebGL,
// GPUs keep both, and the override wins either way.
#include "platform/render_policy.hpp"

#include <gtest/gtest.h>

namespace ot::shell {
namespace {

TEST(RenderPolicy, FollowsTheRendererAndTheOverride) {
  struct Case {
    std::optional<std::string> renderer;
    std::string forced;
    bool accelerated;
    // A case-sensitive part of the reason: "Software Rasterizer" must give a reason containing
    // lowercase "software".
    std::string reason_has;
  };
  // The Radeon row names LLVM too, so that word alone must not mark a software renderer. An
  // override other than those known, such as "whatever", decides nothing: with no renderer the
  // reason is still "no GPU".
  const Case cases[] = {
      {std::nullopt, "", false, "no GPU"},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", "", false, "llvmpipe"},
      {"Software Rasterizer", "", false, "software"},
      {"softpipe", "", false, "softpipe"},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "", true, "UHD Graphics"},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", "", true, "Radeon"},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", "gpu", true, "OT_RENDER=gpu"},
      {"Mesa Intel(R) UHD Graphics 620", "software", false, "OT_RENDER=software"},
      {std::nullopt, "whatever", false, "no GPU"},
  };
  for (const auto& c : cases) {
    const RenderPolicy policy = choose_render_policy(c.renderer, c.forced);
    const std::string what = c.renderer.value_or("(none)") + " / " + c.forced;
    // Compositing and WebGL share one expected value, as no row may turn on one without the other.
    EXPECT_EQ(policy.compositing, c.accelerated) << what;
    EXPECT_EQ(policy.webgl, c.accelerated) << what;
    EXPECT_NE(policy.reason.find(c.reason_has), std::string::npos) << what << ": " << policy.reason;
  }
}

}  // namespace
}  // namespace ot::shell
