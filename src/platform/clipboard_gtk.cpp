#include <climits>

#include <glib.h>
#include <gtk/gtk.h>

#include "platform/clipboard.hpp"

namespace ot::clipboard {

namespace {

// Looked up on every call rather than kept, so a clipboard made before the display opened
// still works once it has.
GtkClipboard* desktop_clipboard(Selection which) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return gtk_clipboard_get_for_display(
      display, which == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
}

class SystemClipboard final : public Clipboard {
 public:
  explicit SystemClipboard(Selection which) : which_(which) {}

  std::expected<std::optional<std::string>, std::string> read_text() override {
    GtkClipboard* clipboard = desktop_clipboard(which_);
    if (clipboard == nullptr) return std::unexpected("There is no display to read the clipboard.");
    // Spins a nested main loop until the owner answers; GTK gives up by itself on a dead owner.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text == nullptr) return std::optional<std::string>{};
    std::string result(text);
    g_free(text);
    return result;
  }

  std::expected<void, std::string> write_text(const std::string& text) override {
    GtkClipboard* clipboard = desktop_clipboard(which_);
    if (clipboard == nullptr) return std::unexpected("There is no display to write the clipboard.");
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
      return std::unexpected("The text is too long for the clipboard.");
    }
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Hands a copy to the clipboard manager, where one runs, so the text outlives this process.
    // Clipboard managers keep only CLIPBOARD: a selection lasts as long as its owner, as on X11.
    if (which_ == Selection::Clipboard) gtk_clipboard_store(clipboard);
    return {};
  }

 private:
  Selection which_;
};

}  // namespace

std::unique_ptr<Clipboard> make_system_clipboard(Selection which) {
  return std::make_unique<SystemClipboard>(which);
}

}  // namespace ot::clipboard
