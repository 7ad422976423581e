// The hand-over is one line from the second start on a fresh connection, "new-window", and two
// back: "accepted" at once, then "ok" once the window shows. The answer comes from the running
// instance's main thread, after the window opened, so a start that hears "ok" knows its person
// sees the result; one that hears nothing in time says so and changes nothing.
#include "app/instance_claim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/file_io.hpp"
#include "core/report.hpp"
#include "core/smoke.hpp"
#include "platform/unix_socket.hpp"

namespace ot::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A held lock with no answer yet is usually an instance still starting: look again soon.
constexpr milliseconds kRetryPause{50};

struct AskFailure {
  std::string why;
  bool final = false;  // asking again won't help
};

std::string no_answer_within(milliseconds bound) {
  return fmt::format("no answer within {:g} s", static_cast<double>(bound.count()) / 1000.0);
}

std::expected<void, AskFailure> ask_for_new_window(const fs::path& socket_path,
                                                   Clock::time_point deadline) {
  auto left = [&] {
    return std::max(std::chrono::ceil<milliseconds>(deadline - Clock::now()), milliseconds(1));
  };
  auto connection = platform::connect_unix_socket(socket_path, left());
  if (!connection) return std::unexpected(AskFailure{connection.error(), false});
  auto peer = platform::socket_peer(*connection);
  if (!peer) return std::unexpected(AskFailure{peer.error(), true});
  if (peer->uid != platform::current_uid()) {
    return std::unexpected(AskFailure{
        fmt::format("{} belongs to another user", core::display_path(socket_path)), true});
  }
  const std::string request = fmt::format("{}\n", kHandOverRequest);
  if (auto sent = platform::send_all(*connection, request, left()); !sent) {
    return std::unexpected(AskFailure{sent.error(), false});
  }
  // A holder that listens but doesn't accept the request is stuck or stopped, not starting.
  const milliseconds accept_wait = std::min(left(), kHandOverAcceptBound);
  auto answer = platform::read_line(*connection, kHandOverMaxLineBytes, accept_wait);
  if (answer && *answer == kHandOverAccepted) {
    answer = platform::read_line(*connection, kHandOverMaxLineBytes, left());
  } else if (!answer && answer.error() == platform::kNoLineInTime && Clock::now() < deadline) {
    return std::unexpected(AskFailure{no_answer_within(accept_wait), true});
  }
  if (!answer) {
    // Silence until the deadline needs no reason of its own.
    return std::unexpected(AskFailure{Clock::now() >= deadline ? "" : answer.error(), false});
  }
  if (*answer == kHandOverShown) return {};
  if (*answer == kHandOverNotShown) {
    return std::unexpected(AskFailure{"it couldn't open a window", true});
  }
  return std::unexpected(AskFailure{"it gave an answer this version doesn't know", true});
}

}  // namespace

bool smoke_without_data_dir() {
  return core::is_smoke() && !core::env_nonempty("OT_DATA_DIR");
}

StartDecision claim_data_folder(milliseconds bound) {
  if (smoke_without_data_dir()) return {};
  return claim_data_folder_at(core::data_dir(), bound);
}

StartDecision claim_data_folder_at(const fs::path& folder, milliseconds bound) {
  // Where no folder can be made nothing can be written either; the set-up's steps each say so
  // in their own way.
  if (!core::make_private_folders(folder)) return {};
  const fs::path lock_path = folder / kInstanceLockName;
  const fs::path socket_path = folder / kInstanceSocketName;
  const auto deadline = Clock::now() + bound;
  AskFailure last;
  for (;;) {
    auto lock = platform::FileLock::try_acquire(lock_path, kInstanceFileMode);
    if (!lock) {
      return {StartOutcome::Run, nullptr,
              fmt::format("Ombrel Terminal: couldn't lock the data folder {} ({}); a second start "
                          "with it won't be noticed",
                          core::display_path(folder), lock.error())};
    }
    if (*lock) {
      return {StartOutcome::Run,
              std::make_shared<DataFolderClaim>(DataFolderClaim{folder, std::move(**lock)}), ""};
    }
    auto asked = ask_for_new_window(socket_path, deadline);
    if (asked) return {StartOutcome::HandedOver, nullptr, ""};
    last = std::move(asked.error());
    const auto now = Clock::now();
    if (last.final || now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - now));
  }
  std::string why = last.why;
  if (!last.final) {
    why = no_answer_within(bound);
    if (!last.why.empty()) why += fmt::format(" ({})", last.why);
  }
  return {StartOutcome::Refused, nullptr,
          fmt::format("Ombrel Terminal is already running with this data folder ({}) and didn't "
                      "open a new window: {}",
                      core::display_path(folder), why)};
}

}  // namespace ot::app
