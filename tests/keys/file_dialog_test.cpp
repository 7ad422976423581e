// GTK's file chooser driven from a worker thread, as keys_import and keys_export use it: the
// dialog opens on the main thread with the JSON filter (and, to save, the suggested name), and
// the worker gets the person's choice or none. Run under with_xvfb; the test answers the dialog.
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "keys_test_app.hpp"
#include "platform/file_dialog.hpp"
#include "support/test_support.hpp"

namespace {

using ot::platform::FileDialogRequest;

// Opens the native file dialog from a worker thread while the test thread runs GTK's main loop and
// plays the person. A worker started with std::async blocks in choose; the spin helpers turn the
// main context until a chooser is visible, a condition holds or the worker's answer is ready. The
// tests then inspect the chooser, respond to it and compare the path or the empty answer. This
// helper returns a visible file chooser among the toplevels, or null, and frees only the list
// because GTK keeps the widgets.
GtkWidget* open_chooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_WIDGET(l->data);
    }
  }
  g_list_free(all);
  return found;
}

template <class T>
bool spin_until_ready(std::future<T>& answer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls without waiting, because the worker can only finish if this thread keeps running the
  // main loop; blocking in get() here would leave both waiting for each other.
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

bool spin_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // FALSE keeps the iteration from blocking when nothing is pending, so the deadline is still
    // checked.
    g_main_context_iteration(nullptr, FALSE);
  }
  return done();
}

GtkWidget* spin_until_open() {
  spin_until([] { return open_chooser() != nullptr; });
  return open_chooser();
}

// The chooser changes folder in the background; a choice made before that lands in the old one.
bool in_folder(GtkWidget* chooser, const std::filesystem::path& folder) {
  // GTK returns a newly allocated string or null, hence the null check before comparing and the
  // g_free after.
  gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
  const bool same = current && folder == current;
  g_free(current);
  return same;
}

TEST(NativeFileDialogs, SaveOffersTheNameAndAnswersTheChosenPath) {
  ot::test::TempDir dir;
  ot::test::TestApp app;
  auto dialogs = ot::platform::make_native_file_dialogs(app);
  FileDialogRequest request;
  request.kind = FileDialogRequest::Kind::Save;
  request.filter_name = "JSON";
  request.filter_pattern = "*.json";
  request.suggested_name = "keybindings.json";
  // std::launch::async forces a real thread. The lambda refers to dialogs and request, which
  // outlive the worker: answer is declared last, so it is destroyed first, and its destructor
  // waits for the thread.
  auto answer = std::async(std::launch::async, [&] { return dialogs->choose(request); });

  GtkWidget* chooser = spin_until_open();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  EXPECT_STREQ(name, "keybindings.json");
  g_free(name);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
  ASSERT_TRUE(filter);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "JSON");

  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir.path().c_str());
  // On failure the dialog must be answered before the test returns, or the future's destructor
  // would wait for a worker that is still inside choose.
  if (!spin_until([&] { return in_folder(chooser, dir.path()); })) {
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);  // frees the waiting worker
    FAIL() << "the chooser never showed the folder";
  }
  // Set only once the folder has changed, since the chosen path joins the current folder and this
  // name.
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "mine.json");
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until_ready(answer));
  EXPECT_EQ(answer.get(), std::optional(dir / "mine.json"));
}

TEST(NativeFileDialogs, ACancelledOpenAnswersNone) {
  ot::test::TestApp app;
  auto dialogs = ot::platform::make_native_file_dialogs(app);
  // Kind is left at its default, which the action check below shows to be Open.
  FileDialogRequest request;
  request.filter_name = "JSON";
  request.filter_pattern = "*.json";
  auto answer = std::async(std::launch::async, [&] { return dialogs->choose(request); });
  GtkWidget* chooser = spin_until_open();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until_ready(answer));
  EXPECT_EQ(answer.get(), std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Unlike gtk_init, this returns false when there is no display, so the program can say how to
  // run it.
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display: run this test through tests/with_xvfb\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
