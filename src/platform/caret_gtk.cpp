// Why the caret matters at idle: the engine blinks the caret of a focused text field from a
// timer, visible or not, and each blink is a rendering update that keeps its frame clock ticking
// for about twenty frames in both processes. A terminal keeps the keyboard in a transparent
// text area around the clock, so that caret alone woke the app about forty times a second.
#include "platform/caret_gtk.hpp"

#include <gtk/gtk.h>

namespace ot::shell::gtk {

namespace {

// A blink once a minute rather than never: a visible field that takes the keyboard from the
// hidden one keeps its caret shown until its next blink or keystroke, and picks up the person's
// own rate from then on. Each blink of the hidden caret costs a repaint of the web process (about
// 10 ms in software) and two dozen frames of the engine's clock; at one every ten seconds that
// was a tenth of the idle figure with a focused terminal.
constexpr int kQuietBlinkMs = 120000;

bool applied = false;

}  // namespace

void caret_quiet(bool quiet) {
  if (quiet == applied) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  applied = quiet;
  if (quiet) {
    // Blinking stays on: with it off the engine re-arms its caret timer at once, without end.
    g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kQuietBlinkMs,
                 nullptr);
  } else {
    gtk_settings_reset_property(settings, "gtk-cursor-blink");
    gtk_settings_reset_property(settings, "gtk-cursor-blink-time");
  }
}

int caret_blink_timeout() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return 0;
  gint seconds = 0;
  g_object_get(settings, "gtk-cursor-blink-timeout", &seconds, nullptr);
  // The setting's top value is the toolkit's way of saying "never".
  return seconds > 0 && seconds < G_MAXINT ? seconds : 0;
}

}  // namespace ot::shell::gtk
