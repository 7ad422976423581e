#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/clipboard.hpp"

namespace ot::clipboard {
namespace {

TEST(PrivateClipboard, InstancesWithOneNameShareTheirText) {
  auto a = make_private_clipboard("test.shared");
  auto b = make_private_clipboard("test.shared");
  auto other = make_private_clipboard("test.other");

  EXPECT_EQ(a->read_text().value(), std::nullopt);  // a name nobody wrote to holds no text
  ASSERT_TRUE(a->write_text("abc").has_value());
  EXPECT_EQ(b->read_text().value(), "abc");
  EXPECT_EQ(other->read_text().value(), std::nullopt);

  // An empty text is text: it replaces the old one and reads back, unlike "none".
  ASSERT_TRUE(b->write_text("").has_value());
  EXPECT_EQ(a->read_text().value(), std::optional<std::string>(""));
}

TEST(PrivateClipboard, TextOutlivesEveryInstance) {
  make_private_clipboard(kSmokeClipboardName)->write_text("first").value();
  std::string with_nul("a\0b", 3);  // kept byte for byte, not cut at the NUL
  make_private_clipboard(kSmokeClipboardName)->write_text(with_nul).value();
  EXPECT_EQ(make_private_clipboard(kSmokeClipboardName)->read_text().value(), with_nul);
}

TEST(PrivateClipboard, ConcurrentWritersNeverTearTheText) {
  auto reader = make_private_clipboard("test.threads");
  std::vector<std::string> texts;
  for (char c : std::string("abcd")) texts.emplace_back(4096, c);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (const std::string& text : texts) {
    writers.emplace_back([&stop, text] {
      auto clipboard = make_private_clipboard("test.threads");
      while (!stop) clipboard->write_text(text).value();
    });
  }
  int torn = 0;
  for (int i = 0; i < 5000; ++i) {
    std::optional<std::string> seen = reader->read_text().value();
    if (seen && std::find(texts.begin(), texts.end(), *seen) == texts.end()) ++torn;
  }
  stop = true;
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(torn, 0);
}

TEST(SystemClipboard, WithoutADisplayFailsAsAValue) {
  // This test runs with no display, as a start without one would.
  ASSERT_FALSE(gtk_init_check(nullptr, nullptr));
  auto clipboard = make_system_clipboard();
  auto read = clipboard->read_text();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "There is no display to read the clipboard.");
  EXPECT_FALSE(clipboard->write_text("x").has_value());
}

}  // namespace
}  // namespace ot::clipboard
