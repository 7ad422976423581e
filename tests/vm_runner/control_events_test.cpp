// The control socket's texts (command trimming, checkpoint names, the status line) and the event
// writer under concurrent writers.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control.hpp"
#include "events.hpp"

namespace ot::vmrunner {
namespace {

// Letters and digits of any script shown here, the hyphen and the underscore stay; other
// characters are dropped. With dots and slashes gone, "../../x" becomes x and can't lead out of
// the checkpoint folder. A name with nothing left comes back empty, which callers have to handle.
TEST(RunnerControl, FiltersCheckpointNames) {
  struct Case {
    const char* text;
    const char* name;
  };
  // The \xff case is split into two literals because a hex escape takes in every hex digit after
  // it, b included.
  const Case cases[] = {
      {"nightly build!", "nightlybuild"},
      {"../../x", "x"},
      {"!!!", ""},
      {"a-b_c", "a-b_c"},
      {"été 2026", "été2026"},
      {"日本", "日本"},
      {"a\xff"
       "b",
       "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkpoint_name(c.text), c.name) << c.text;
  EXPECT_EQ(checkpoint_name(std::string(70, 'n')), std::string(64, 'n'));
  EXPECT_EQ(checkpoint_name(std::string(70, 'n') + "é"), std::string(64, 'n'));
}

TEST(RunnerControl, TrimsCommandsAndBuildsTheStatusLine) {
  EXPECT_EQ(control_command("save\n"), "save");
  EXPECT_EQ(control_command("  save \r\n"), "save");
  // The trailing space goes too, so a checkpoint command without a name arrives as the bare word.
  EXPECT_EQ(control_command("checkpoint \n"), "checkpoint");
  EXPECT_EQ(control_command("Save"), "Save");
  EXPECT_EQ(control_command(""), "");
  EXPECT_EQ(status_reply(platform::MachineState::running, ""), R"({"state":"running","ip":""})");
  // Only running is checked as a word here; paused and restoring are sent as their numbers, in a
  // string.
  EXPECT_EQ(status_reply(platform::MachineState::paused, "192.168.64.15"),
            R"({"state":"2","ip":"192.168.64.15"})");
  EXPECT_EQ(status_reply(platform::MachineState::restoring, ""), R"({"state":"9","ip":""})");
}

TEST(RunnerEvents, ConcurrentWritersNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string collected;
  // The reader has to run alongside the writers: 400 lines of over 9000 bytes are far more than a
  // pipe holds, so without it the writers would block and never be joined.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      collected.append(buffer, static_cast<std::size_t>(got));
    }
  });
  {
    EventWriter writer(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&writer, t] {
        // Long lines, beyond the pipe's atomic write size, would tear without the lock.
        std::string detail(9000, static_cast<char>('a' + t));
        for (int i = 0; i < 50; ++i) writer.emit({{"state", "warning"}, {"detail", detail}});
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  // This returns only because the write end was closed just before; until then read waits for more
  // instead of answering 0. After it, collected belongs to this thread alone.
  reader.join();
  ::close(fds[0]);
  std::size_t lines = 0, start = 0;
  for (std::size_t end; (end = collected.find('\n', start)) != std::string::npos; start = end + 1) {
    auto event = nlohmann::json::parse(collected.substr(start, end - start));
    auto detail = event.at("detail").get<std::string>();
    // Each thread repeats its own letter, so a line mixed from two threads shows here if it parses
    // at all.
    EXPECT_EQ(detail, std::string(9000, detail[0]));
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
  // Nothing follows the last newline, so no line was left unfinished.
  EXPECT_EQ(start, collected.size());
  // Text that is not UTF-8 can't be a JSON string: that event is dropped, not half written.
  EXPECT_EQ(event_line({{"state", "warning"}, {"detail", "\xff"}}), "");
}

}  // namespace
}  // namespace ot::vmrunner
