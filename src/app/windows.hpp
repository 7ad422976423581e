// Opening the application's windows: labels term-<n> from one process-wide counter, sizes and
// the cascade, focus in self-test runs, and the self-test's init script. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/state_read.hpp"
#include "platform/shell.hpp"

namespace ot::app {

inline constexpr double kMinWidth = 640, kMinHeight = 400;
inline constexpr double kNewWidth = 1280, kNewHeight = 800;

// A saved frame's size raised to the minimum; a size that is not a number counts as the minimum.
std::pair<double, double> raised_size(const core::WindowFrame& frame);

// The options of window number n (n counts from 1), opened for a saved window or none.
shell::WindowOptions window_options(std::uint32_t n, const std::optional<core::SavedWindow>& saved,
                                    bool smoke, bool smoke_show, const std::string& plan_literal,
                                    std::uint32_t hold_ms);

// Sets `window.__OT_HOME__` to the home folder (null when unknown) for every page.
std::string home_init_script(const std::optional<std::string>& home);

// The script that self-test pages get before their own: the plan, the hold time and the two
// reporters that end a run on an uncaught error or an unhandled rejection.
std::string smoke_init_script(const std::string& plan_literal, std::uint32_t hold_ms);

// Opens a window with the next label, staging a saved window's state for its page first;
// none when the shell refused to create it (the number is used up all the same).
std::shared_ptr<shell::Window> open_window(shell::App& app,
                                           const std::optional<core::SavedWindow>& saved);

// The page of a window made ahead waits before its first terminal until the window is taken.
inline constexpr std::string_view kSpareInitScript = "window.__OT_SPARE__ = true;\n";
inline constexpr std::string_view kSpareTakenScript =
    "window.__OT_SPARE__ = false; if (typeof window.__otSpareTaken === 'function') "
    "window.__otSpareTaken();";

// Keeps a spare window made ahead whenever the app is quiet, so a new window shows at once; off
// with OT_NO_SPARE_WINDOW.
void keep_spare_window(shell::App& app);

// Shows the application and brings one window forward: the focused one, else the one whose label
// is greatest in byte order. With no window, opens a new one and answers none.
std::shared_ptr<shell::Window> show_window(shell::App& app);

// The window that show_window would pick among these; none for an empty list.
std::shared_ptr<shell::Window> pick_window(const std::vector<std::shared_ptr<shell::Window>>& all);

// The shell's window-event and run-event hooks.
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent event);
void on_run_event(shell::App& app, shell::RunEvent event);

}  // namespace ot::app
