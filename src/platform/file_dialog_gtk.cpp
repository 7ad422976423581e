// GTK's native chooser (the desktop portal's dialog where there is one) is main-thread only;
// the worker that asks waits on a promise the dialog's answer keeps.
#include <future>

#include "platform/file_dialog.hpp"
#include "platform/shell_gtk.hpp"

namespace ot::platform {

namespace {

// Carries one answer from the main thread to the waiting worker. choose allocates it, and
// on_response deletes it after keeping the promise.
struct Pending {
  std::promise<std::optional<std::filesystem::path>> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::filesystem::path> chosen;
  // Any other response, such as Cancel or a closed dialog, leaves the choice empty, as does a
  // chosen file without a local path.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  // The value lives in the state shared with the worker's future, so the promise can be deleted
  // straight after.
  pending->answer.set_value(std::move(chosen));
  delete pending;
  // Drops the reference show got when it created the dialog; no parent window owns a native
  // dialog.
  g_object_unref(dialog);
}

class NativeFileDialogs : public FileDialogs {
 public:
  explicit NativeFileDialogs(shell::App& app) : app_(app) {}

  std::optional<std::filesystem::path> choose(const FileDialogRequest& request) override {
    auto* pending = new Pending;
    // Taken before posting: once show is queued, the main thread may answer and delete pending at
    // any moment.
    auto answer = pending->answer.get_future();
    shell::post_to_main([this, request, pending] { show(request, pending); });
    // Blocks until on_response runs on the main loop, so a call from the main thread would wait
    // for itself.
    return answer.get();
  }

 private:
  void show(const FileDialogRequest& request, Pending* pending) {
    // Stays null when the app isn't the GTK one or the window is gone; the dialog then opens
    // without a parent.
    GtkWindow* parent = nullptr;
    if (auto* gtk_app = dynamic_cast<shell::gtk::GtkApp*>(&app_)) {
      if (auto window = gtk_app->shell_window(request.window_label); window && window->alive()) {
        parent = GTK_WINDOW(gtk_widget_get_toplevel(window->view_widget()));
      }
    }
    const bool save = request.kind == FileDialogRequest::Kind::Save;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        save ? "Save" : "Open", parent,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    // Without a filter name the pattern is ignored as well, and the dialog lists every file.
    if (!request.filter_name.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, request.filter_name.c_str());
      gtk_file_filter_add_pattern(filter, request.filter_pattern.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
    }
    if (save) {
      // GTK asks before an existing file is chosen, so the path that comes back has already been
      // confirmed for overwriting.
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), request.suggested_name.c_str());
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  shell::App& app_;
};

}  // namespace

std::shared_ptr<FileDialogs> make_native_file_dialogs(shell::App& app) {
  return std::make_shared<NativeFileDialogs>(app);
}

}  // namespace ot::platform
