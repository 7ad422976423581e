// The session store on a real session.json in a temporary folder: the file's exact bytes and
// mode, the entries that saving, staging, frame notes and closing make, nothing written before
// the terms or once quitting, the one-time copy kept before a damaged window's entry is
// replaced, and concurrent writers.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "session/session.hpp"
#include "session/session_commands.hpp"
#include "session/session_fixture.hpp"
#include "support/test_support.hpp"
#include "terms/terms_flag.hpp"

namespace {

using nlohmann::json;
using ot::core::SavedWindow;
using ot::core::WindowFrame;
using ot::session::Session;

struct SessionFixture : ::testing::Test {
  ot::test::TempDir tmp;
  std::filesystem::path file = tmp / "data" / "session.json";
  std::shared_ptr<Session> session = std::make_shared<Session>(file);
  ot::test::WindowsApp app;

  SessionFixture() {
    app.state().manage(session);
    ot::terms::set_terms_accepted(true);
  }
  std::expected<json, std::string> save(const std::string& label, json state,
                                        std::optional<bool> keep_copy = std::nullopt) {
    json args{{"state", std::move(state)}};
    if (keep_copy) args["keepCopy"] = *keep_copy;
    return ot::test::invoke(app, ot::session::session_save, "session_save", args, label);
  }
  json restore(const std::string& label) {
    return *ot::test::invoke(app, ot::session::session_restore, "session_restore", json::object(),
                             label);
  }
  json file_json() { return json::parse(ot::test::read_file(file)); }
};

TEST_F(SessionFixture, FileIsPrettySortedWithoutFinalNewlineAndDefaultMode) {
  ::umask(022);
  session->stage_window("term-1", SavedWindow{WindowFrame{1.5, 2, 300, 200},
                                              json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}});
  app.add_window("term-2");  // a frame the display can't tell
  ASSERT_TRUE(save("term-2", json{{"tabs", json::array()}}));
  EXPECT_EQ(ot::test::read_file(file), R"({
  "windows": [
    {
      "frame": {
        "x": 1.5,
        "y": 2.0,
        "w": 300.0,
        "h": 200.0
      },
      "state": {
        "a": {
          "b": 3,
          "y": 2
        },
        "z": 1
      }
    },
    {
      "frame": null,
      "state": {
        "tabs": []
      }
    }
  ]
})");
  EXPECT_EQ(ot::test::file_mode(file), 0644u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "data" / "session.json.tmp"));

  // Closing both windows leaves an empty list: the next start opens one new window.
  session->forget_window(1, "term-1");
  session->forget_window(2, "term-2");
  EXPECT_EQ(ot::test::read_file(file), "{\n  \"windows\": []\n}");
}

TEST_F(SessionFixture, SavesFramesStagingAndForgetting) {
  session->stage_window("term-3", SavedWindow{WindowFrame{10, 20, 800, 600}, json{{"s", 3}}});
  EXPECT_EQ(restore("term-4"), nullptr);
  EXPECT_EQ(restore("term-3"), json({{"s", 3}}));
  EXPECT_EQ(restore("term-3"), nullptr) << "a staged snapshot is taken once";

  // A reopened window's first save replaces the frame that came from the file.
  app.add_window("term-3", ot::shell::Frame{50, 60, 900, 700});
  ASSERT_TRUE(save("term-3", json{{"s", 4}}));
  auto windows = session->windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[3].frame->x, 50);
  EXPECT_EQ(windows[3].state, json({{"s", 4}}));

  // Frame notes: none read leaves the frame; no entry gets none made.
  session->note_frame(3, std::nullopt);
  session->note_frame(9, WindowFrame{1, 1, 1, 1});
  session->note_frame(3, WindowFrame{5, 6, 700, 500});
  windows = session->windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[3].frame->w, 700);

  // "main" is window 0.
  ASSERT_TRUE(save("main", json{{"s", 0}}));
  EXPECT_EQ(session->windows().begin()->first, 0u);
  EXPECT_EQ(file_json()["windows"][0]["state"], json({{"s", 0}}));

  // A window that never saved leaves the file alone when it closes.
  const std::string before = ot::test::read_file(file);
  session->forget_window(7, "term-7");
  EXPECT_EQ(ot::test::read_file(file), before);
  session->forget_window(3, "term-3");
  EXPECT_EQ(file_json()["windows"].size(), 1u);
}

TEST_F(SessionFixture, NothingIsWrittenBeforeTheTermsOrOnceQuitting) {
  ot::terms::set_terms_accepted(false);
  session->stage_window("term-1", SavedWindow{std::nullopt, json{{"s", 1}}});
  EXPECT_EQ(restore("term-1"), nullptr) << "restore answers null before the terms";
  EXPECT_EQ(*save("term-1", json{{"s", 2}}), nullptr);
  session->write();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(session->windows()[1].state, json({{"s", 1}})) << "the save was dropped";

  ot::terms::set_terms_accepted(true);
  EXPECT_EQ(restore("term-1"), json({{"s", 1}}));
  ASSERT_TRUE(save("term-1", json{{"s", 3}}));
  const std::string written = ot::test::read_file(file);

  session->set_quitting();
  ASSERT_TRUE(save("term-1", json{{"s", 4}}));
  session->note_frame(1, WindowFrame{1, 2, 3, 4});
  session->forget_window(1, "term-1");
  EXPECT_EQ(ot::test::read_file(file), written);
  auto windows = session->windows();
  ASSERT_EQ(windows.size(), 1u) << "a window closed while quitting keeps its entry";
  EXPECT_EQ(windows[1].state, json({{"s", 3}}));
  EXPECT_FALSE(windows[1].frame);
}

TEST_F(SessionFixture, NoPathKeepsStateButNeverWrites) {
  auto pathless = std::make_shared<Session>(std::nullopt, false);
  pathless->save_window(1, std::nullopt, json{{"tabs", json::array({{{"uid", "u1"}}})}});
  EXPECT_EQ(pathless->open_tab_uids(), std::set<std::string>{"u1"});
  EXPECT_FALSE(pathless->intact());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(SessionFixture, ADamagedWindowsFileIsKeptAsideOnceBeforeItsEntryIsReplaced) {
  const std::string original = R"({"windows":[{"frame":null,"state":{"broken":true}}]})";
  std::filesystem::create_directories(file.parent_path());
  ot::test::write_file(file, original);
  session->stage_window("term-1", SavedWindow{std::nullopt, json{{"broken", true}}});
  ot::test::StderrCapture err(tmp / "stderr.txt");
  ASSERT_TRUE(save("term-1", json{{"fixed", true}}, true));
  ASSERT_TRUE(save("term-1", json{{"fixed", 2}}, true));
  const std::string said = err.finish();
  std::vector<std::filesystem::path> copies;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    if (e.path().extension() == ".bak") copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u) << said;
  EXPECT_EQ(ot::test::read_file(copies[0]), original);
  EXPECT_NE(said.find("kept a copy"), std::string::npos) << said;
  EXPECT_EQ(file_json()["windows"][0]["state"], json({{"fixed", 2}}));
}

TEST_F(SessionFixture, ConcurrentWritersAlwaysLeaveAWholeFileEndingWithTheLastState) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 80;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> went_back{0};
  // Each window's round only grows in memory; a file showing a smaller one than an earlier
  // file did is an older copy that landed after a newer one.
  std::thread reader([&] {
    std::map<std::size_t, int> seen;
    while (!done) {
      auto text = ot::test::read_file(file);
      if (text.empty()) continue;
      if (!json::accept(text)) {
        ++torn;
        continue;
      }
      const json windows = json::parse(text)["windows"];
      // The list is in window order without gaps: until every writer saved once, a place may
      // still belong to another window.
      if (windows.size() != kWriters + 1) continue;
      for (std::size_t w = 1; w < windows.size(); ++w) {
        const int round = windows[w]["state"]["round"];
        if (round < seen[w]) ++went_back;
        seen[w] = round;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i <= kRounds; ++i) {
        // Every round also changes window 0, so a stale copy landing last would show.
        session->save_window(static_cast<std::uint32_t>(w + 1), std::nullopt, json{{"round", i}});
        session->save_window(0, std::nullopt, json{{"by", w}, {"round", i}});
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(went_back.load(), 0);
  std::vector<SavedWindow> last;
  for (const auto& [number, saved] : session->windows()) last.push_back(saved);
  EXPECT_EQ(ot::test::read_file(file), ot::session::render_session(last));
  for (int w = 1; w <= kWriters; ++w) {
    EXPECT_EQ(file_json()["windows"][w]["state"]["round"], kRounds);
  }
}

}  // namespace
