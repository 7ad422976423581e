// How the web engine draws, decided once per run from the machine's GL renderer. Main thread:
// the desktop shell decides at start and applies the decision to every web view it makes.
// choose_render_policy is pure; probe_gl_renderer is the only part that touches the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ot::shell {

struct RenderPolicy {
  bool compositing = true;  // the engine's accelerated compositing
  bool webgl = true;        // WebGL for pages (the terminal widget's renderer)
  std::string reason;       // one line saying what was found and why
};

// gl_renderer: what probe_gl_renderer found (none: no GPU, or no GL at all). forced: the
// OT_RENDER variable, "gpu" or "software" to override the probe (anything else is ignored).
// A GPU gets compositing and WebGL. A software renderer (llvmpipe, softpipe, swrast) gets
// neither: each composited frame would be drawn by the CPU over the whole window, and
// WebGL's pixels read back through it, which costs more than drawing the page directly.
RenderPolicy choose_render_policy(const std::optional<std::string>& gl_renderer,
                                  std::string_view forced);

// The GL renderer of this machine's default display, as the driver names it. None when no GPU
// render node exists (nothing is loaded then) or no GL context can be made.
std::optional<std::string> probe_gl_renderer();

}  // namespace ot::shell
