// The stores each later module adds take their place in this order; what exists so far is the
// saved session's windows and the first windows themselves.
#include "app/setup.hpp"

#include <cstdlib>

#include "app/windows.hpp"
#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/report.hpp"
#include "core/smoke.hpp"
#include "core/state_read.hpp"

namespace ot::app {

bool smoke_without_data_dir() {
  return core::is_smoke() && !core::env_nonempty("OT_DATA_DIR");
}

std::optional<std::filesystem::path> state_file_path(const char* override_variable,
                                                     const char* file_name) {
  if (auto v = core::env_utf8_nonempty(override_variable)) return std::filesystem::path(*v);
  if (smoke_without_data_dir()) return std::nullopt;
  return core::data_dir() / file_name;
}

void setup(shell::App& app) {
  // 1. The saved session.
  core::SessionRead session =
      core::read_session_file(state_file_path("OT_SESSION_FILE", "session.json"));

  // 14. The first windows: one per saved window, or one new window.
  auto open = [&](const std::optional<core::SavedWindow>& saved) {
    if (!open_window(app, saved)) {
      core::report_line("Ombrel Terminal: a window couldn't be opened");
      std::exit(1);
    }
  };
  if (session.windows.empty()) {
    open(std::nullopt);
  } else {
    for (const core::SavedWindow& saved : session.windows) open(saved);
  }
}

}  // namespace ot::app
