// Opening the application's windows: labels term-<n> from one process-wide counter, sizes and
// the cascade, focus in self-test runs, and the self-test's init script. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/state_read.hpp"
#include "platform/shell.hpp"

namespace ot::app {

inline constexpr double kMinWidth = 640, kMinHeight = 400;
inline constexpr double kNewWidth = 1280, kNewHeight = 800;

// The options of window number n (n counts from 1), opened for a saved window or none.
shell::WindowOptions window_options(std::uint32_t n, const std::optional<core::SavedWindow>& saved,
                                    bool smoke, bool smoke_show, const std::string& plan_literal,
                                    std::uint32_t hold_ms);

// The script that self-test pages get before their own: the plan, the hold time and the two
// reporters that end a run on an uncaught error or an unhandled rejection.
std::string smoke_init_script(const std::string& plan_literal, std::uint32_t hold_ms);

// Opens a window with the next label; none when the shell refused to create it.
std::shared_ptr<shell::Window> open_window(shell::App& app,
                                           const std::optional<core::SavedWindow>& saved);

}  // namespace ot::app
