// Before the terms are accepted a person may still see, hide and leave the application; every
// other app command is swallowed, so nothing opens behind the terms.
#include "app/app_commands.hpp"

#include <fmt/format.h>

#include "api/agents_status.hpp"
#include "app/menu_bar.hpp"
#include "app/quit.hpp"
#include "app/windows.hpp"
#include "core/report.hpp"
#include "core/smoke.hpp"
#include "keys/command_table.hpp"
#include "keys/global_hotkeys.hpp"
#include "platform/hotkeys.hpp"
#include "terms/terms_flag.hpp"

namespace ot::app {

namespace {

void toggle_fullscreen(shell::App& app, const std::shared_ptr<shell::Window>& window) {
  std::shared_ptr<shell::Window> target =
      window && app.window(window->label()) ? window : focused_window(app);
  if (target) target->set_fullscreen(!target->is_fullscreen());
}

}  // namespace

bool run_app_command(shell::App& app, const std::string& id,
                     const std::shared_ptr<shell::Window>& window) {
  const bool accepted = terms::terms_accepted();
  if (id == "fullscreen") {
    toggle_fullscreen(app, window);
  } else if (id == "showOmbrel") {
    show_window(app);
  } else if (id == "hide") {
    app.hide_app();
  } else if (id == "quit") {
    request_quit(app);
  } else if (!accepted) {
    // Swallowed: nothing may open or change behind the terms sheet.
  } else if (id == "newWindow") {
    open_window(app, std::nullopt);
  } else if (id == "agentsKill") {
    if (auto api = app.state().get<api::ApiState>()) api::disconnect_agents(*api, app);
    // Every page hears of it, whichever window has the focus.
    app.emit_all("cmd", "agentsKilled");
  } else {
    return false;
  }
  return true;
}

bool open_window_for_launch(shell::App& app) {
  if (!terms::terms_accepted()) {
    show_window(app);
    return true;
  }
  app.show_app();
  return open_window(app, std::nullopt) != nullptr;
}

void on_global_shortcut(const std::string& id, shell::App& app, bool pressed) {
  if (!pressed) return;
  if (id == "newWindow") {
    (void)open_window_for_launch(app);
    return;
  }
  if (!terms::terms_accepted()) {
    show_window(app);
    return;
  }
  if (id == "newTab") {
    // A window that show_window had to open starts a session of its own.
    if (auto window = show_window(app)) (void)send_cmd(app, window->label(), "newTab");
  } else if (id == "showOmbrel") {
    show_window(app);
  }
}

void install_global_hotkeys(shell::App& app) {
  if (core::is_smoke()) return;
  auto facility = platform::make_global_hotkeys();
  if (!facility) {
    core::report_line(fmt::format("Ombrel Terminal: {}; none are registered", facility.error()));
    return;
  }
  app.state().manage(std::make_shared<keys::GlobalShortcuts>(
      keys::GlobalShortcuts{std::move(*facility), on_global_shortcut}));
}

std::expected<nlohmann::json, std::string> app_command(const ipc::Call& call) {
  auto id = call.args.text("id");
  if (!id) return std::unexpected(id.error());
  const keys::Command* command = keys::find_command(*id);
  if (command && command->app && !command->global_only &&
      run_app_command(call.app, *id, call.app.window(call.request.window_label))) {
    return nullptr;
  }
  return std::unexpected(fmt::format("{} isn't a command the app carries out", *id));
}

}  // namespace ot::app
