#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_test_support.hpp"
#include "platform/clipboard.hpp"

namespace ot::clipboard {
namespace {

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

}  // namespace
}  // namespace ot::clipboard

int main(int argc, char** argv) { return ot::test::run_gtk_tests(argc, argv); }
