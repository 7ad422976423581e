// The watcher only reads files; everything that touches windows or menus is posted to the main
// thread, where the toolkit lives.
#include "keys/apply.hpp"

#include <thread>

#include "core/report.hpp"
#include "core/smoke.hpp"
#include "keys/binding.hpp"
#include "keys/global_hotkeys.hpp"
#include "platform/process.hpp"

namespace ot::keys {

// The map's texts are canonical bindings, while the menu gets the form written for people:
// "Shift+Alt+Cmd+K" arrives as "Shift+Alt+Super+K". A missing text and one that shown_binding
// refuses both end as an empty string.
void refresh_menu_accelerators(menu::MenuHost& menus, const AcceleratorMap& accelerators) {
  for (const auto& [id, text] : accelerators) {
    menus.set_accelerator(id, text ? shown_binding(*text).value_or("") : "");
  }
}

void apply_key_bindings(shell::App& app) {
  auto keys = app.state().get<Keys>();
  if (!keys) return;
  refresh_menu_accelerators(app.menus(), menu_accelerators(*keys));
  register_global_hotkeys(app);
  app.emit_all("keys-changed", nullptr);
}

void watch_keybindings(shell::App& app, std::chrono::milliseconds period, const MainPoster& to_main,
                       std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Sleeping comes first, so nothing is reloaded at start-up. The second check keeps a stop
    // requested during the sleep from causing one more reload.
    std::this_thread::sleep_for(period);
    if (stop.stop_requested()) return;
    auto keys = app.state().get<Keys>();
    // The posted job holds the application by reference and looks up Keys again when it runs, so
    // the application must outlive every job already posted.
    if (keys && reload_keybindings(*keys)) to_main([&app] { apply_key_bindings(app); });
  }
}

std::chrono::milliseconds keybindings_poll_period() {
  return core::is_smoke() ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
}

void setup_keys(shell::App& app) {
  if (!app.state().get<Keys>()) app.state().manage(keys_state_new());
  register_global_hotkeys(app);
  // std::thread throws std::system_error when no thread can be started. Once detached, the thread
  // is never joined, and it uses the application by reference until the process ends.
  try {
    std::thread([&app] {
      watch_keybindings(app, keybindings_poll_period(),
                        [](std::function<void()> fn) { shell::post_to_main(std::move(fn)); });
    }).detach();
  } catch (const std::system_error&) {
    core::report_line("failed to spawn thread");
    platform::exit_now(1);
  }
}

}  // namespace ot::keys
