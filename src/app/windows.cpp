// Window numbers are never reused while the process runs: a failed open still uses one up.
#include "app/windows.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "api/page_requests.hpp"
#include "app/app_config.hpp"
#include "app/quit.hpp"
#include "app/window_terminals.hpp"
#include "core/env.hpp"
#include "core/smoke.hpp"
#include "session/session_link.hpp"
#include "terms/terms_flag.hpp"

namespace ot::app {

using session::session_link;

namespace {

// The last number handed out; 0 means none yet. Windows made ahead draw from it too, so the
// numbers of the windows a person sees may have gaps.
std::atomic<std::uint32_t> window_counter{0};

// NaN needs its own test: every comparison with it is false, so std::max would hand the NaN back
// as its first argument.
double at_least(double value, double minimum) {
  return std::isnan(value) ? minimum : std::max(value, minimum);
}

}  // namespace

// The two sides are raised separately, so a saved 500 x 900 opens at 640 x 900 and its proportions
// may change.
std::pair<double, double> raised_size(const core::WindowFrame& frame) {
  return {at_least(frame.w, kMinWidth), at_least(frame.h, kMinHeight)};
}

// Doubled braces are fmt's escape for single ones in the script. The plan is pasted in unquoted,
// so it must already be a valid JavaScript expression. Both listeners go through fail, which calls
// the smoke_report command with ok false and so ends the run.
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

std::string home_init_script(const std::optional<std::string>& home) {
  // The page shortens folders under the home folder to "~"; it has no other way to learn it.
  const nlohmann::json value = home && !home->empty() ? nlohmann::json(*home) : nlohmann::json();
  // dump quotes and escapes the path, so a quote or backslash in it can't end the string early.
  // The replace handler turns bytes that aren't valid UTF-8 into U+FFFD, where the default handler
  // would throw.
  return fmt::format("window.__OT_HOME__ = {};\n",
                     value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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
  o.shows_when_drawn = true;
  if (saved && saved->frame) {
    std::tie(o.width, o.height) = raised_size(*saved->frame);
    // Only the size is corrected; the saved position is passed on unchanged.
    o.position = std::pair{saved->frame->x, saved->frame->y};
  } else {
    o.width = kNewWidth;
    o.height = kNewHeight;
    if (n != 1) {
      // The cascade repeats after eight places: window 2 gets k = 1 and opens at 148, 118; window
      // 8 gets k = 7 and 316, 286; window 9 is back at 120, 90. Window 1 is given no position at
      // all.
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

namespace {

shell::WindowOptions next_window_options(const std::optional<core::SavedWindow>& saved) {
  // fetch_add returns the old value, hence the + 1: the first window is number 1. Relaxed order is
  // enough, because the numbers only have to differ and guard no other data.
  const std::uint32_t n = window_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool smoke = core::is_smoke();
  shell::WindowOptions options =
      window_options(n, saved, smoke, core::smoke_show(),
                     smoke ? core::smoke_plan_literal() : "true", core::smoke_hold_ms());
  // Put in front rather than assigned, so a self-test window keeps the script window_options gave
  // it and finds the home folder already set when that script runs.
  options.init_script = home_init_script(core::env_utf8("HOME")) + options.init_script;
  return options;
}

}  // namespace

std::shared_ptr<shell::Window> open_window(shell::App& app,
                                           const std::optional<core::SavedWindow>& saved) {
  // A new window is the spare made ahead when there is one: its page has already loaded.
  if (!saved) {
    // Only a window without saved state may take the spare: a saved one needs its state staged
    // under its own label before its page is opened.
    if (auto spare = app.take_spare_window()) return spare;
  }
  shell::WindowOptions options = next_window_options(saved);
  if (saved) session_link(app)->stage_window(options.label, *saved);
  return app.open_window(options);
}

void keep_spare_window(shell::App& app) {
  if (core::env_nonempty("OT_NO_SPARE_WINDOW")) return;
  app.keep_spare_window(
      []() -> std::optional<shell::WindowOptions> {
        // Behind the terms sheet no window opens, so none is made ahead either.
        if (!terms::terms_accepted()) return std::nullopt;
        // The spare's number, and with it the label and cascade place, is fixed here when its
        // options are made, not when the window is taken.
        return next_window_options(std::nullopt);
      },
      std::string(kSpareInitScript), std::string(kSpareTakenScript));
}

// The first focused window in the list wins. Otherwise labels compare as text, so "term-9" beats
// "term-10" and the choice isn't necessarily the newest window.
std::shared_ptr<shell::Window> pick_window(const std::vector<std::shared_ptr<shell::Window>>& all) {
  for (const auto& w : all) {
    if (w->is_focused()) return w;
  }
  std::shared_ptr<shell::Window> greatest;
  for (const auto& w : all) {
    if (!greatest || w->label() > greatest->label()) greatest = w;
  }
  return greatest;
}

std::shared_ptr<shell::Window> show_window(shell::App& app) {
  app.show_app();
  auto all = app.windows();
  if (all.empty()) {
    open_window(app, std::nullopt);
    return nullptr;
  }
  // The list isn't empty here, so pick_window finds a window and the result needs no null check.
  auto chosen = pick_window(all);
  chosen->unminimize();
  chosen->show();
  chosen->focus();
  return chosen;
}

void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent event) {
  switch (event) {
    case shell::WindowEvent::Moved:
    case shell::WindowEvent::Resized: {
      // A move or resize reported for a window the app no longer finds by its label is ignored, so
      // no frame is noted for it.
      if (app.window(window.label())) {
        session_link(app)->note_frame(session::window_number(window.label()),
                                      session::window_frame(window));
      }
      break;
    }
    case shell::WindowEvent::PageLost:
      // The page comes back as it was last saved; its terminals run on and wait for it.
      session_link(app)->restage_window(window.label());
      break;
    case shell::WindowEvent::Destroyed: {
      // The window's terminals end with it, also while quitting.
      if (auto terminals = app.state().get<WindowTerminals>())
        terminals->end_window(window.label());
      auto link = session_link(app);
      // While quitting, the window's saved entry must stay for the next start, so the break comes
      // before forget_window. The terminals are ended above this test because they go in either
      // case.
      if (link->quitting()) break;
      if (auto api = app.state().get<api::ApiState>()) {
        api::approvals_of_closed_window(*api, app, window.label());
      }
      link->forget_window(session::window_number(window.label()), window.label());
      break;
    }
    default:
      break;
  }
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  switch (event) {
    case shell::RunEvent::Exit:
      // Whoever sets the quitting flag before the exit, as smoke_report does, skips this save.
      if (!session_link(app)->quitting()) save_for_quit(app);
      break;
    case shell::RunEvent::Reopen: {
      bool visible = false;
      for (const auto& w : app.windows()) visible = visible || w->is_visible();
      // One visible window is enough to leave things alone. With no windows the loop never runs,
      // visible stays false and a new one opens.
      if (!visible) open_window(app, std::nullopt);
      break;
    }
  }
}

}  // namespace ot::app
