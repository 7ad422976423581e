// The running instance's side of the hand-over: the answer to "new-window" goes out from the
// main thread once the window shows.
#include "app/single_instance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "app/app_commands.hpp"
#include "app/setup.hpp"
#include "core/data_dir.hpp"
#include "core/file_io.hpp"
#include "core/report.hpp"
#include "platform/thread.hpp"
#include "platform/unix_socket.hpp"

namespace ot::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The answer goes out from the main thread into an empty socket buffer; it must never stall it.
constexpr milliseconds kAnswerTimeout{100};
// After a failed accept (out of descriptors, say) the same failure would come back at once.
constexpr milliseconds kAcceptRetryPause{50};

void answer_one(platform::SocketFd connection, platform::ConnectionBound::Place place,
                const HandOverActions& actions, milliseconds request_timeout) {
  // Another account's program has no say over this person's windows.
  auto peer = platform::socket_peer(connection);
  if (!peer || peer->uid != platform::current_uid()) return;
  auto request = platform::read_line(connection, kHandOverMaxLineBytes, request_timeout);
  if (!request) return;
  if (*request != kHandOverRequest) {
    (void)platform::send_all(connection, fmt::format("{}\n", kHandOverUnknown), kAnswerTimeout);
    return;
  }
  // Said at once, from this thread: the start that asked then knows this instance is alive and
  // waits for its main thread, however long the rest of its start keeps that busy.
  if (!platform::send_all(connection, fmt::format("{}\n", kHandOverAccepted), kAnswerTimeout)) {
    return;
  }
  // The place goes with the connection: a main thread that is slow to run these is what the
  // bound is for.
  struct Held {
    platform::SocketFd socket;
    platform::ConnectionBound::Place place;
  };
  auto held = std::make_shared<Held>(Held{std::move(connection), std::move(place)});
  actions.run_on_main([held, open = actions.open_window] {
    // A start that stopped waiting has told its person it failed; a window now would surprise.
    if (platform::peer_has_closed(held->socket)) return;
    const bool shown = open();
    (void)platform::send_all(held->socket,
                             fmt::format("{}\n", shown ? kHandOverShown : kHandOverNotShown),
                             kAnswerTimeout);
  });
}

[[noreturn]] void serve(const platform::UnixListener& listener, const HandOverActions& actions,
                        milliseconds request_timeout) {
  platform::ConnectionBound bound(kMaxWaitingHandOvers);
  for (;;) {
    auto connection = listener.accept();
    if (!connection) {
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    // The protocol has no word for "busy": closing unanswered makes the start ask again.
    auto place = bound.enter();
    if (!place) continue;
    answer_one(std::move(*connection), std::move(*place), actions, request_timeout);
  }
}

}  // namespace

std::expected<void, std::string> start_hand_over_server(const DataFolderClaim& claim,
                                                        HandOverActions actions,
                                                        milliseconds request_timeout) {
  const fs::path path = claim.folder / kInstanceSocketName;
  // Only the lock's holder gets here, so whatever sits at the path was left by an earlier one.
  std::error_code ignored;
  fs::remove(path, ignored);
  auto listener = platform::UnixListener::bind(path, kInstanceFileMode);
  if (!listener) {
    return std::unexpected(fmt::format("{} ({})", listener.error(), core::display_path(path)));
  }
  // Exactly 0600 whatever the umask took away, so the person's own starts can always connect.
  if (auto mode = platform::set_socket_file_mode(path, kInstanceFileMode); !mode) {
    return std::unexpected(fmt::format("{} ({})", mode.error(), core::display_path(path)));
  }
  return platform::start_named_thread(
      "instance-accept", [listener = std::move(*listener), actions = std::move(actions),
                          request_timeout]() { serve(listener, actions, request_timeout); });
}

void serve_second_starts(shell::App& app) {
  auto claim = app.state().get<DataFolderClaim>();
  if (!claim) return;
  HandOverActions actions{
      [](std::function<void()> fn) { shell::post_to_main(std::move(fn)); },
      [&app] { return open_window_for_launch(app); },
  };
  if (auto started = start_hand_over_server(*claim, std::move(actions)); !started) {
    core::report_line(fmt::format(
        "Ombrel Terminal: a second start with this data folder can't hand over to this one: {}",
        started.error()));
  }
}

}  // namespace ot::app
