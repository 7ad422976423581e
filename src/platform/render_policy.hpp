// How the web engine draws, decided once per run from the machine's GL renderer. Main thread:
// the desktop shell decides at start and applies the decision to every web view it makes.
// choose_render_policy is pure; probe_gl_renderer and GlDriverKeptOut touch the system.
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

// For a run that draws in software, keeps the GL driver (under Mesa, with LLVM: about 50 MiB
// resident) out of the app's own process, which then never draws with GL: while alive, the
// toolkit leaves its GL set-up out when it opens the display, and the GL dispatch library reads
// an empty list of drivers, once and for good. Made after the probe and before the toolkit's
// start; ended, which gives back the person's environment, once the engine is set up and before
// any other process starts (the web process draws with GL of its own).
class GlDriverKeptOut {
 public:
  GlDriverKeptOut();
  ~GlDriverKeptOut();
  GlDriverKeptOut(const GlDriverKeptOut&) = delete;
  GlDriverKeptOut& operator=(const GlDriverKeptOut&) = delete;

 private:
  std::optional<std::string> toolkit_gl_;
  std::optional<std::string> gl_drivers_;
};

}  // namespace ot::shell
