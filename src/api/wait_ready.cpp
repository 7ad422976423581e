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

void wait_ready(shell::App& app, ApiState& api, std::uint32_t terminal) {
  if (api.settled(terminal)) return;
  auto ptys = app.state().get<terminals::Ptys>();
  auto record = ptys ? terminals::pty_lookup(*ptys, terminal) : std::nullopt;
  if (!record || !record->tail) return;
  std::optional<std::string> wanted;
  if (auto log = app.state().get<cmdlog::CommandLog>()) {
    if (auto token = log->token(terminal)) wanted = "\x1b]7337;end;" + *token + ";";
  }
  const auto start = Clock::now();
  auto last_change = start;
  std::uint64_t last_total = 0;
  std::optional<Clock::time_point> found_at;
  while (true) {
    std::uint64_t total = 0;
    if (wanted && !found_at) {
      auto copy = record->tail->copy_since(0);
      if (copy.bytes.find(*wanted) != std::string::npos) found_at = Clock::now();
      total = copy.total;
    } else {
      total = record->tail->total();
    }
    const auto now = Clock::now();
    if (total != last_total) {
      last_change = now;
      last_total = total;
    }
    const bool found = found_at && (now - last_change > kQuietAfterRecord ||
                                    now - *found_at > kLongestAfterRecord);
    if (found || total > kMostOutput ||
        (total != 0 && now - last_change > 500ms && now - start > 3s) || now - start > 10s) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  api.mark_settled(terminal);
}

}  // namespace ot::api
