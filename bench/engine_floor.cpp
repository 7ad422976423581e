// engine_floor [<xterm.js>]: the least the web engine takes to put the desktop benchmark's prompt
// on the screen, for the exec to prompt figure to be read against. One window as the app opens
// its first (the same size, no decorations, a transparent background, the same drawing policy
// from the same probe of the machine's GL), showing a page that draws the prompt's block at once:
// a plain block without an argument; with one, xterm.js (from that file) opened over the whole
// window and written the prompt's escape sequence, as the app's terminal would receive it from
// its shell. No shell, no stores, nothing of the app's own page: whatever the app takes beyond
// this is its own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/windows.hpp"
#include "platform/render_policy.hpp"
#include "platform/shell_gtk.hpp"

namespace {

// The same six cells of exact background the benchmark's bash prompt draws.
constexpr const char* kBlockPage =
    "<!doctype html><html><body style=\"margin:0;background:#04070c\">"
    "<div style=\"margin:40px;width:60px;height:17px;background:#ff00ff\"></div></body></html>";

std::string widget_page(const std::string& script_uri) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"" + script_uri +
         "\"></script></head><body style=\"margin:0;background:#04070c\">"
         "<div id=\"t\" style=\"position:absolute;inset:8px\"></div><script>"
         "const term = new Terminal({fontFamily: 'monospace', fontSize: 13});"
         "term.open(document.getElementById('t'));"
         "term.write('\\x1b[48;2;255;0;255m      \\x1b[0m ');"
         "</script></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  const char* forced = std::getenv("OT_RENDER");
  const ot::shell::RenderPolicy policy =
      ot::shell::choose_render_policy(ot::shell::probe_gl_renderer(), forced ? forced : "");
  std::optional<ot::shell::GlDriverKeptOut> no_gl_here;
  if (!policy.compositing) no_gl_here.emplace();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "engine_floor: no display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  no_gl_here.reset();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), int(ot::app::kNewWidth),
                              int(ot::app::kNewHeight));
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, visual);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  ot::shell::gtk::apply_render_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), policy);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  if (argc > 1) {
    gchar* path = g_canonicalize_filename(argv[1], nullptr);
    gchar* uri = g_file_test(path, G_FILE_TEST_IS_REGULAR) ? g_filename_to_uri(path, nullptr, nullptr)
                                                            : nullptr;
    g_free(path);
    if (!uri) {
      std::fprintf(stderr, "engine_floor: no script at %s\n", argv[1]);
      return 1;
    }
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), widget_page(uri).c_str(), "file:///");
    g_free(uri);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kBlockPage, "file:///");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
