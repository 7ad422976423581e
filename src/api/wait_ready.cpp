// The shell's first end record is the one sure sign that its start-up files have run; the time
// limits cover shells without integration and ones that print a great deal first.
#include "api/wait_ready.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "api/api_state.hpp"
#include "cmdlog/command_log.hpp"
#include "terminals/ptys.hpp"

namespace ot::api {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kMostOutput = 524288;
// The end record comes before the prompt is drawn and before the line editor takes the
// terminal; a line typed in between is echoed twice. A short quiet spell lets both happen.
constexpr auto kQuietAfterRecord = 100ms;
constexpr auto kLongestAfterRecord = 1s;

}  // namespace

void wait_until_ready(const std::function<ReadyProbe()>& probe,
                      const std::function<Clock::time_point()>& now_fn,
                      const std::function<void(std::chrono::milliseconds)>& sleep) {
  const auto start = now_fn();
  auto last_change = start;
  std::uint64_t last_total = 0;
  std::optional<Clock::time_point> found_at;
  while (true) {
    const ReadyProbe seen = probe();
    const auto now = now_fn();
    if (seen.found && !found_at) found_at = now;
    if (seen.total != last_total) {
      last_change = now;
      last_total = seen.total;
    }
    const bool settled = found_at && (now - last_change > kQuietAfterRecord ||
                                      now - *found_at > kLongestAfterRecord);
    if (settled || seen.total > kMostOutput ||
        (seen.total != 0 && now - last_change > 500ms && now - start > 3s) || now - start > 10s) {
      return;
    }
    sleep(50ms);
  }
}

void wait_ready(shell::App& app, ApiState& api, std::uint32_t terminal) {
  if (api.settled(terminal)) return;
  auto ptys = app.state().get<terminals::Ptys>();
  auto record = ptys ? terminals::pty_lookup(*ptys, terminal) : std::nullopt;
  if (!record || !record->tail) return;
  std::optional<std::string> wanted;
  if (auto log = app.state().get<cmdlog::CommandLog>()) {
    if (auto token = log->token(terminal)) wanted = "\x1b]7337;end;" + *token + ";";
  }
  bool found = false;
  wait_until_ready(
      [&] {
        // Once the record was seen only the total matters: no more copies of the tail.
        if (!wanted || found) return ReadyProbe{found, record->tail->total()};
        auto copy = record->tail->copy_since(0);
        found = copy.bytes.find(*wanted) != std::string::npos;
        return ReadyProbe{found, copy.total};
      },
      [] { return Clock::now(); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  api.mark_settled(terminal);
}

}  // namespace ot::api
