// Shared by the Xvfb tests of this folder: a gtest main that opens the display first, and a
// bounded wait that keeps the GTK main loop turning. Main thread only.
#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace ot::test {

// Runs the main loop until done() holds or the limit passes; true when done() held.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Wakes the blocking iteration below so the deadline is looked at even when nothing happens.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

inline int run_gtk_tests(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display: run this test through tests/with_xvfb\n");
    return 1;
  }
  // A critical from GTK is a bug of ours (a bad argument); fail loudly where it happens.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  return RUN_ALL_TESTS();
}

}  // namespace ot::test
