// The window's frame as this desktop has it, for a page that draws its own title bar: the facts
// the page draws by (the desktop's button layout, compositing, maximized, the menu bar), resizing
// from the page's edges, the desktop's clicks on the title bar, the menu bar's row in the page,
// and an opaque view where nothing composites. Main thread only.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "platform/shell_gtk.hpp"

#include <gdk/gdkx.h>

namespace ot::shell::gtk {

namespace {

std::string gtk_setting(const char* name, const char* fallback) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings || !g_object_class_find_property(G_OBJECT_GET_CLASS(settings), name)) {
    return fallback;
  }
  gchar* value = nullptr;
  g_object_get(settings, name, &value, nullptr);
  std::string text = value ? value : fallback;
  g_free(value);
  return text;
}

struct NamedEdge {
  std::string_view name;
  GdkWindowEdge edge;
};

constexpr std::array<NamedEdge, 8> kEdges = {{
    {"North", GDK_WINDOW_EDGE_NORTH},
    {"South", GDK_WINDOW_EDGE_SOUTH},
    {"East", GDK_WINDOW_EDGE_EAST},
    {"West", GDK_WINDOW_EDGE_WEST},
    {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
    {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
    {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
    {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
}};

// The page's colours reach a style sheet only as the CSS colours the engine computed
// ("rgb(1, 2, 3)", "rgba(1, 2, 3, 0.5)", "#abc"); anything else could end the rule early.
bool plain_colour(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '#' || c == '(' || c == ')' || c == ',' || c == '.' || c == ' ' ||
                    c == '%';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string desktop_decoration_layout() {
  return gtk_setting("gtk-decoration-layout", "menu:minimize,maximize,close");
}

bool desktop_minimizes() {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    // On X11 only a window manager minimizes: with none, a window asked to stays as it is.
    return gdk_x11_screen_supports_net_wm_hint(
        gdk_display_get_default_screen(display),
        gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"));
  }
  return display != nullptr;
}

bool desktop_composited() {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

bool ShellWindow::see_through() const {
  return view_made_clear_ && desktop_composited();
}

Json ShellWindow::desktop_facts() const {
  return Json{{"layout", desktop_decoration_layout()},
              {"composited", see_through()},
              {"maximized", bool(state_ & GDK_WINDOW_STATE_MAXIMIZED)},
              {"menuBar", menu_bar_ != nullptr}};
}

void ShellWindow::follow_desktop() {
  if (!view_) return;
  // Where nothing composites, a transparent pixel is a black one: the view paints every pixel
  // itself, which also spares the engine blending the page over the window.
  const bool clear = see_through();
  const GdkRGBA ground =
      clear ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{0x04 / 255.0, 0x07 / 255.0, 0x0c / 255.0, 1};
  webkit_web_view_set_background_color(view_, &ground);
  if (listens(std::string(kWindowFactsEvent)) && outbox_) {
    outbox_->push(
        {Outbox::Item::Kind::Event, 0, std::string(kWindowFactsEvent), desktop_facts(), true, 0});
  }
}

bool ShellWindow::start_resize_dragging(std::string_view direction) {
  const auto* named = std::ranges::find(kEdges, direction, &NamedEdge::name);
  if (named == kEdges.end()) return false;
  // A maximized or full-screen window has no edges to pull; the window manager would refuse or,
  // worse, leave the state half undone.
  if (!window_ || press_button_ == 0 ||
      (state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
    return true;
  }
  gtk_window_begin_resize_drag(GTK_WINDOW(window_), named->edge, int(press_button_),
                               int(press_root_x_), int(press_root_y_), press_time_);
  return true;
}

bool ShellWindow::titlebar_click(std::string_view button) {
  if (!window_) return false;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  // The window manager's own menu (move, resize, always on top, workspaces); a window manager
  // that has none shows nothing.
  const auto show_window_menu = [&] {
    if (gdk_window && press_event_) gdk_window_show_window_menu(gdk_window, press_event_);
  };
  if (button == "right") {
    show_window_menu();
    return true;
  }
  if (button != "middle") return false;
  const std::string action = gtk_setting("gtk-titlebar-middle-click", "none");
  if (action == "lower") {
    if (gdk_window) gdk_window_lower(gdk_window);
  } else if (action == "minimize") {
    minimize();
  } else if (action == "toggle-maximize") {
    toggle_maximize();
  } else if (action == "menu") {
    show_window_menu();
  }
  return true;
}

void ShellWindow::place_menu_row(double top, double height, const std::string& text,
                                 const std::string& accent) {
  if (!menu_bar_ || !window_) return;
  const int at = std::max(0, int(std::lround(top)));
  const int tall = std::clamp(int(std::lround(height)), 16, 64);
  gtk_widget_set_margin_top(menu_bar_, at);
  const std::string name = "ot-menu-" + label_;
  gtk_widget_set_name(menu_bar_, name.c_str());
  const std::string ink = plain_colour(text) ? text : "inherit";
  const std::string mark = plain_colour(accent) ? accent : ink;
  // The bar lies over the page's own row: the row's ground shows through, its words take the
  // page's colours and its items the row's height.
  const std::string css = fmt::format(
      "menubar#{0} {{ background: none; border: none; box-shadow: none; padding: 0 6px; "
      "min-height: {1}px; color: {2}; }}\n"
      "menubar#{0} > menuitem {{ min-height: {1}px; padding: 0 9px; color: {2}; background: "
      "none; box-shadow: none; font-size: 13px; }}\n"
      "menubar#{0} > menuitem:hover {{ color: {3}; box-shadow: inset 0 -2px {3}; }}\n",
      name, tall, ink, mark);
  if (!menu_css_) {
    menu_css_ = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_),
                                              GTK_STYLE_PROVIDER(menu_css_),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  gtk_css_provider_load_from_data(menu_css_, css.c_str(), gssize(css.size()), nullptr);
  gtk_widget_show(menu_bar_);
}

void ShellWindow::drop_menu_css() {
  if (!menu_css_) return;
  if (GdkScreen* screen = gdk_screen_get_default()) {
    gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(menu_css_));
  }
  g_object_unref(menu_css_);
  menu_css_ = nullptr;
}

}  // namespace ot::shell::gtk
