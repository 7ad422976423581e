// Window numbers are never reused while the process runs: a failed open still uses one up.
#include "app/windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "app/app_config.hpp"
#include "core/smoke.hpp"

namespace ot::app {

namespace {

std::atomic<std::uint32_t> window_counter{0};

double at_least(double value, double minimum) {
  return std::isnan(value) ? minimum : std::max(value, minimum);
}

}  // namespace

std::string smoke_init_script(const std::string& plan_literal, std::uint32_t hold_ms) {
  return fmt::format(
      R"js((function () {{
  window.__OT_SMOKE__ = {};
  window.__OT_SMOKE_HOLD__ = {};
  const fail = (m) => window.otShell.core.invoke('smoke_report',
      {{ report: JSON.stringify({{ ok: false, error: String(m) }}) }});
  window.addEventListener('error', (e) => fail(e.message + ' @' + e.filename + ':' + e.lineno));
  window.addEventListener('unhandledrejection', (e) => {{
    const r = e.reason;
    fail(r && r.stack ? r.stack : r);
  }});
}})();
)js",
      plan_literal, hold_ms);
}

shell::WindowOptions window_options(std::uint32_t n, const std::optional<core::SavedWindow>& saved,
                                    bool smoke, bool smoke_show, const std::string& plan_literal,
                                    std::uint32_t hold_ms) {
  shell::WindowOptions o;
  o.label = fmt::format("term-{}", n);
  o.path = "/index.html";
  o.title = std::string(kProductName);
  o.min_width = kMinWidth;
  o.min_height = kMinHeight;
  o.decorations = false;
  o.transparent = true;
  if (saved && saved->frame) {
    o.width = at_least(saved->frame->w, kMinWidth);
    o.height = at_least(saved->frame->h, kMinHeight);
    o.position = std::pair{saved->frame->x, saved->frame->y};
  } else {
    o.width = kNewWidth;
    o.height = kNewHeight;
    if (n != 1) {
      const double k = (n - 1) % 8;
      o.position = std::pair{120 + 28 * k, 90 + 28 * k};
    }
  }
  if (smoke) {
    o.focused = smoke_show;
    o.init_script = smoke_init_script(plan_literal, hold_ms);
  }
  return o;
}

std::shared_ptr<shell::Window> open_window(shell::App& app,
                                           const std::optional<core::SavedWindow>& saved) {
  const std::uint32_t n = window_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool smoke = core::is_smoke();
  return app.open_window(window_options(n, saved, smoke, core::smoke_show(),
                                        smoke ? core::smoke_plan_literal() : "true",
                                        core::smoke_hold_ms()));
}

}  // namespace ot::app
