/*
 * Checks the system clipboard on a real display, within one process and between two. The same
 * binary plays both sides: main either runs the tests or, when the first argument starts with
 * "--peer-", becomes a small GTK program that reads or owns the CLIPBOARD selection. Peer starts
 * that second program with pipes on its input and output, and the cross-process tests use the
 * pipes to learn what it read, to hear that it is ready and to tell it to stop. A selection is
 * served by its owner's main loop, so whichever side holds the text must keep its loop turning
 * while the other pastes.
 */
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_test_support.hpp"
#include "platform/clipboard.hpp"

namespace ot::clipboard {
namespace {

// The other program in the cross-process tests: this binary started again in a peer mode, using
// GTK's CLIPBOARD directly so that a wrong selection on our side shows.
int run_peer(const std::string& mode, const char* text) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (mode == "--peer-read") {
    gchar* got = gtk_clipboard_wait_for_text(clipboard);
    fputs(got != nullptr ? got : "<none>", stdout);
    g_free(got);
    return 0;
  }
  // --peer-write: own the clipboard until the test closes our standard input.
  gtk_clipboard_set_text(clipboard, text, -1);
  // This line tells the test that the selection has been claimed. Standard output is a pipe here
  // and so is buffered; without the flush the text would stay in this process while gtk_main runs.
  fputs("ready\n", stdout);
  fflush(stdout);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  // When the test closes its end of the pipe, the watch sees the hang-up and quits the loop, which
  // ends the peer.
  g_io_add_watch(
      input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel*, GIOCondition, gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}

struct Peer {
  GPid pid = 0;
  int in = -1, out = -1;
  // Set by the child watch, so it changes only while the main loop runs. A failed spawn sets it at
  // once, since no watch will ever fire and the destructor would wait for nothing.
  bool exited = false;

  explicit Peer(std::vector<std::string> args) {
    // The array borrows the characters of args, which is taken by value and lives until the
    // constructor returns, after the spawn.
    std::vector<char*> argv{const_cast<char*>("/proc/self/exe")};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would reap the child itself and the watch below
    // couldn't report its exit.
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid, &in, &out, nullptr, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      exited = true;
      return;
    }
    // The watch keeps the address of this object, so a Peer must not be copied or moved while its
    // child runs.
    g_child_watch_add(
        pid,
        [](GPid child, gint, gpointer data) {
          static_cast<Peer*>(data)->exited = true;
          g_spawn_close_pid(child);
        },
        this);
  }
  ~Peer() {
    // The input is closed first because a --peer-write child exits only on that hang-up; waiting
    // before closing would run into the limit.
    if (in >= 0) close(in);
    ot::test::spin_until([this] { return exited; });
    if (out >= 0) close(out);
  }
  // Everything the peer printed up to the limit or up to the first newline.
  std::string read_output(bool line) {
    std::string got;
    char c;
    // Each byte gets up to ten seconds. The loop also ends at end of file, when read returns 0, so
    // a peer that dies early gives a short text and not a hang.
    while (poll(std::vector<pollfd>{{out, POLLIN, 0}}.data(), 1, 10000) > 0 &&
           read(out, &c, 1) == 1) {
      if (line && c == '\n') break;
      got += c;
    }
    return got;
  }
};

TEST(SystemClipboard, RoundTripsTextThroughTheDisplay) {
  auto writer = make_system_clipboard();
  auto reader = make_system_clipboard();
  std::string long_text(200000, 'x');  // larger than one X request: the transfer goes in parts
  for (const std::string& text :
       std::vector<std::string>{"abc", "two\nlines\tand tab", "ünïcødé ✓ 日本", long_text}) {
    ASSERT_TRUE(writer->write_text(text).has_value());
    auto read = reader->read_text();
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read.value(), std::optional<std::string>(text)) << text.substr(0, 40);
  }
}

TEST(SystemClipboard, EmptyTextIsWrittenLikeAnyOther) {
  auto clipboard = make_system_clipboard();
  ASSERT_TRUE(clipboard->write_text("before").has_value());
  ASSERT_TRUE(clipboard->write_text("").has_value());
  auto read = clipboard->read_text();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read.value(), std::optional<std::string>(""));
}

TEST(SystemClipboard, AnImageAloneReadsAsNoText) {
  // Only image formats are offered, so there is no text to convert. The read must then succeed
  // with nullopt, which keeps "nothing to paste" apart from an error.
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
  gdk_pixbuf_fill(image, 0xff0000ff);
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), image);
  g_object_unref(image);
  auto read = make_system_clipboard()->read_text();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read.value(), std::nullopt);
}

TEST(SystemClipboard, PrivateClipboardLeavesItAlone) {
  auto desktop = make_system_clipboard();
  auto smoke = make_private_clipboard(kSmokeClipboardName);
  ASSERT_TRUE(desktop->write_text("the person's text").has_value());
  ASSERT_TRUE(smoke->write_text("the self-test's text").has_value());
  EXPECT_EQ(desktop->read_text().value(), "the person's text");
  EXPECT_EQ(smoke->read_text().value(), "the self-test's text");
  // Nor does the private one pick up what the desktop holds.
  ASSERT_TRUE(desktop->write_text("changed").has_value());
  EXPECT_EQ(smoke->read_text().value(), "the self-test's text");
}

TEST(SystemClipboard, AnotherProgramPastesWhatWeCopied) {
  ASSERT_TRUE(make_system_clipboard()->write_text("copied in Ombrel ✓").has_value());
  Peer peer({"--peer-read"});
  // The peer's request is answered by our main loop, so keep it turning until the peer is done.
  ASSERT_TRUE(ot::test::spin_until([&] { return peer.exited; }));
  // The peer has exited, so its short output already waits in the pipe and the read stops at end
  // of file.
  EXPECT_EQ(peer.read_output(false), "copied in Ombrel ✓");
}

TEST(SystemClipboard, WePasteWhatAnotherProgramCopied) {
  Peer peer({"--peer-write", "copied elsewhere ✓"});
  // Reading before this line arrives could find the clipboard not yet owned by the peer.
  ASSERT_EQ(peer.read_output(true), "ready");
  auto read = make_system_clipboard()->read_text();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read.value(), std::optional<std::string>("copied elsewhere ✓"));
}

}  // namespace
}  // namespace ot::clipboard

int main(int argc, char** argv) {
  // The check comes before GoogleTest starts, so a peer never runs the tests itself. The 7 is the
  // length of "--peer-".
  if (argc >= 2 && std::strncmp(argv[1], "--peer-", 7) == 0) {
    return ot::clipboard::run_peer(argv[1], argc >= 3 ? argv[2] : "");
  }
  return ot::test::run_gtk_tests(argc, argv);
}
