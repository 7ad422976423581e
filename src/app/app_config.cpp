// Nothing here is read from disk at run time: the page files come from the table compiled into
// the program and are decompressed as they are served.
#include "app/app_config.hpp"

#include "app/window_icon.hpp"
#include "assets/asset_table.hpp"
#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/smoke.hpp"
#include "core/version.hpp"

namespace ot::app {

shell::Grant page_grant() {
  shell::Grant g;
  g.dialog_open = true;
  g.event_listen = true;
  g.window_close = true;
  g.window_minimize = true;
  g.window_toggle_maximize = true;
  g.window_internal_toggle_maximize = true;
  g.window_start_dragging = true;
  g.window_set_fullscreen = true;
  g.window_is_fullscreen = true;
  g.window_facts = true;
  g.window_start_resize_dragging = true;
  g.window_titlebar_click = true;
  g.window_menu_row = true;
  return g;
}

std::expected<shell::Config, std::string> generated_context() {
  if (!assets::find_asset("/index.html")) {
    return std::unexpected("the embedded page has no /index.html");
  }
  shell::Config c;
  c.product_name = std::string(kProductName);
  c.version = std::string(core::app_version());
  c.identifier = std::string(kIdentifier);
  c.scheme = "ot";
  c.csp = std::string(kContentSecurityPolicy);
  c.grant = page_grant();
  c.assets = [](std::string_view path) { return assets::load_asset(path); };
  // The widget falls back to its DOM renderer when its WebGL add-on is missing, as when the
  // add-on can't make a context.
  c.webgl_only_assets = {"/vendor/xterm/addon-webgl.js"};
  c.icon_rgba = window_icon_rgba();
  c.icon_size = kWindowIconSize;
  // A self-test run without a data folder keeps the page's storage in memory, like its stores.
  if (!core::is_smoke() || core::env_nonempty("OT_DATA_DIR")) {
    c.web_data_dir = (core::data_dir() / "webkit").string();
  }
  return c;
}

}  // namespace ot::app
