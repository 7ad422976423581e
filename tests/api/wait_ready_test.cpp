// wait_ready's ends on a clock the test moves: the first end record (and a short quiet spell
// after it), more than 512 KiB, a quiet shell after 3 s, and 10 s whatever happens.
#include <gtest/gtest.h>

#include "api/wait_ready.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ot::api::ReadyProbe;

// The time the wait took on the fake clock, with the terminal's state as a function of it.
std::chrono::milliseconds waited(const std::function<ReadyProbe(std::chrono::milliseconds)>& at) {
  const Clock::time_point origin{};
  std::chrono::milliseconds now{0};
  ot::api::wait_until_ready([&] { return at(now); }, [&] { return origin + now; },
                            [&](std::chrono::milliseconds pause) { now += pause; });
  return now;
}

TEST(WaitReady, EachOfItsEnds) {
  struct Case {
    const char* what;
    std::function<ReadyProbe(std::chrono::milliseconds)> terminal;
    std::chrono::milliseconds from, to;
  } cases[] = {
      {"the first prompt's record, then quiet",
       [](auto t) {
         return ReadyProbe{t >= 400ms, t >= 400ms ? 120u : 80u};
       },
       500ms, 600ms},
      {"the record while the prompt is still drawn: waits for the quiet",
       [](auto t) {
         return ReadyProbe{t >= 400ms,
                           static_cast<std::uint64_t>(t < 900ms ? 100 + t.count() : 1000)};
       },
       1000ms, 1100ms},
      {"over 512 KiB before any prompt",
       [](auto) {
         return ReadyProbe{false, 600000};
       },
       0ms, 0ms},
      {"a banner, then nothing (no integration)",
       [](auto t) {
         return ReadyProbe{false, t >= 200ms ? 300u : 0u};
       },
       3000ms, 3100ms},
      {"nothing at all",
       [](auto) {
         return ReadyProbe{false, 0};
       },
       10000ms, 10100ms},
      {"output that never stops",
       [](auto t) {
         return ReadyProbe{false, static_cast<std::uint64_t>(t.count() + 1)};
       },
       10000ms, 10100ms},
  };
  for (const auto& c : cases) {
    const auto took = waited(c.terminal);
    EXPECT_GE(took, c.from) << c.what;
    EXPECT_LE(took, c.to) << c.what;
  }
}

}  // namespace
