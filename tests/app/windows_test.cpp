// Window options from a window's number and saved frame, the self-test init script, the played
// drops and the fixed configuration.
#include <gtest/gtest.h>

#include <cmath>

#include "app/app_config.hpp"
#include "app/smoke_commands.hpp"
#include "app/window_icon.hpp"
#include "app/windows.hpp"
#include "core/version.hpp"

namespace {

using ot::core::SavedWindow;
using ot::core::WindowFrame;

// Windows without a saved frame cascade: number 2 opens at 148,118, which is 120 + 28 and 90 + 28,
// and number 8 seven steps along at 120 + 7 * 28 = 316 and 90 + 7 * 28 = 286. Number 9 wraps back
// to 120,90, while number 1 gets no position at all.
TEST(WindowOptions, SizeAndPlaceByNumberAndSavedFrame) {
  struct Case {
    std::uint32_t n;
    std::optional<SavedWindow> saved;
    double w, h;
    // Compared as a whole, so a window that should be centred fails if it gets any position, even
    // 0,0.
    std::optional<std::pair<double, double>> position;
  };
  const auto frame = [](double x, double y, double w, double h) {
    return SavedWindow{WindowFrame{x, y, w, h}, nlohmann::json::object()};
  };
  // A saved frame replaces the cascade. Its place is kept as it is, negative x included, but its
  // size is raised to the 640 by 400 minimum: 300 by 200 becomes 640 by 400, and so does a NAN
  // size. A saved window without a frame counts as none.
  const Case cases[] = {
      {1, std::nullopt, 1280, 800, std::nullopt},  // centred
      {2, std::nullopt, 1280, 800, std::pair{148.0, 118.0}},
      {8, std::nullopt, 1280, 800, std::pair{316.0, 286.0}},
      {9, std::nullopt, 1280, 800, std::pair{120.0, 90.0}},
      {1, frame(10, 20, 300, 200), 640, 400, std::pair{10.0, 20.0}},
      {3, frame(-5, 7, 1600, 900), 1600, 900, std::pair{-5.0, 7.0}},
      {4, frame(0, 0, NAN, NAN), 640, 400, std::pair{0.0, 0.0}},
      {1, SavedWindow{std::nullopt, nlohmann::json::object()}, 1280, 800, std::nullopt},
  };
  for (const Case& c : cases) {
    auto o = ot::app::window_options(c.n, c.saved, false, false, "true", 2500);
    EXPECT_EQ(o.label, "term-" + std::to_string(c.n));
    // NAN equals nothing, itself included, so a NAN size that got through would fail here.
    EXPECT_EQ(o.width, c.w) << c.n;
    EXPECT_EQ(o.height, c.h) << c.n;
    EXPECT_EQ(o.position, c.position) << c.n;
    EXPECT_EQ(o.min_width, 640);
    EXPECT_EQ(o.min_height, 400);
    EXPECT_EQ(o.title, "Ombrel Terminal");
    EXPECT_EQ(o.path, "/index.html");
    EXPECT_FALSE(o.decorations);
    EXPECT_TRUE(o.transparent);
    EXPECT_TRUE(o.focused);
    // A plan and a hold time were passed in, but with the self-test flag false neither may reach
    // the page.
    EXPECT_TRUE(o.init_script.empty());
  }
}

// The third argument turns the self-test on, the fourth says whether its windows are shown. Only a
// shown one may take the focus.
TEST(WindowOptions, SelfTestWindowsGetThePlanAndKeepOffTheFocus) {
  auto hidden = ot::app::window_options(1, std::nullopt, true, false, "'idle'", 750);
  EXPECT_FALSE(hidden.focused);
  // The plan is pasted in as a JavaScript expression, so a string has to bring its own quotes:
  // 'idle' here, a bare true below.
  EXPECT_NE(hidden.init_script.find("window.__OT_SMOKE__ = 'idle';"), std::string::npos);
  EXPECT_NE(hidden.init_script.find("window.__OT_SMOKE_HOLD__ = 750;"), std::string::npos);
  EXPECT_NE(hidden.init_script.find("'smoke_report'"), std::string::npos);
  EXPECT_NE(hidden.init_script.find("unhandledrejection"), std::string::npos);

  auto shown = ot::app::window_options(2, std::nullopt, true, true, "true", 2500);
  EXPECT_TRUE(shown.focused);
  EXPECT_NE(shown.init_script.find("window.__OT_SMOKE__ = true;"), std::string::npos);
}

TEST(SmokeDrop, PayloadPerEventKind) {
  using nlohmann::json;
  const std::vector<std::string> paths{"/a", "/b"};
  auto enter = ot::app::smoke_drop_event("enter", 1, 2, paths);
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->first, "shell://drag-enter");
  EXPECT_EQ(enter->second, (json{{"paths", paths}, {"position", {{"x", 1.0}, {"y", 2.0}}}}));

  // JSON has no infinity or NaN. The coordinates must already be null in the value, since a json
  // number holding NAN does not compare equal to null.
  auto drop = ot::app::smoke_drop_event("drop", INFINITY, NAN, {});
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->first, "shell://drag-drop");
  EXPECT_EQ(drop->second,
            (json{{"paths", json::array()}, {"position", {{"x", nullptr}, {"y", nullptr}}}}));

  auto over = ot::app::smoke_drop_event("over", 3, 4, paths);
  ASSERT_TRUE(over);
  // Paths are passed for this kind too, but only enter and drop carry them.
  EXPECT_EQ(over->second, (json{{"position", {{"x", 3.0}, {"y", 4.0}}}}));

  auto leave = ot::app::smoke_drop_event("leave", 3, 4, paths);
  ASSERT_TRUE(leave);
  EXPECT_TRUE(leave->second.is_null());

  // An unknown kind gives no event, and the match is case-sensitive.
  EXPECT_FALSE(ot::app::smoke_drop_event("hover", 3, 4, paths));
  EXPECT_FALSE(ot::app::smoke_drop_event("Drop", 3, 4, paths));
}

TEST(AppConfig, PolicyGrantAndIcon) {
  // Compared as one exact string, so a change to the policy has to be made here as well.
  EXPECT_EQ(ot::app::kContentSecurityPolicy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; img-src 'self' data:; connect-src ipc:");
  const auto g = ot::app::page_grant();
  EXPECT_TRUE(g.dialog_open && g.event_listen && g.window_close && g.window_minimize &&
              g.window_toggle_maximize && g.window_internal_toggle_maximize &&
              g.window_start_dragging && g.window_set_fullscreen && g.window_is_fullscreen &&
              g.window_facts && g.window_start_resize_dragging && g.window_titlebar_click &&
              g.window_menu_row);
  // Four bytes per RGBA pixel make 1024 pixels, as in a 32 by 32 icon.
  EXPECT_EQ(ot::app::window_icon_rgba().size(), 4096u);
  auto config = ot::app::generated_context();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->identifier, "com.vantrel.ombrelterminal");
  EXPECT_EQ(config->version, ot::core::app_version());
  ASSERT_TRUE(config->assets("/index.html"));
  EXPECT_FALSE(config->assets("/nope.html"));
  // Named wrongly, a WebGL-only file would be parsed in every run without WebGL.
  ASSERT_FALSE(config->webgl_only_assets.empty());
  for (const std::string& path : config->webgl_only_assets) {
    const auto body = config->assets(path);
    ASSERT_TRUE(body) << path;
    // The size floor catches a small file listed by mistake.
    EXPECT_GT(body->size(), 100'000u) << path;
  }
}

}  // namespace

// The path is written as a JSON string, so a quote in a folder name cannot end the literal early.
// An empty path is treated like a missing one, and both give null.
TEST(WindowOptions, HomeFolderReachesThePageAsJson) {
  EXPECT_EQ(ot::app::home_init_script(std::string("/home/a\"b")),
            "window.__OT_HOME__ = \"/home/a\\\"b\";\n");
  EXPECT_EQ(ot::app::home_init_script(std::string("")), "window.__OT_HOME__ = null;\n");
  EXPECT_EQ(ot::app::home_init_script(std::nullopt), "window.__OT_HOME__ = null;\n");
}
