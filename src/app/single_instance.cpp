// The hand-over is one line each way on a fresh connection: "new-window" from the second start,
// then "ok" once the window shows. The answer comes from the main thread, after the window
// opened, so a start that hears "ok" knows its person sees the result; one that hears nothing in
// time says so and changes nothing.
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
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned kPrivateMode = 0600;
constexpr std::size_t kMaxLineBytes = 64;
constexpr std::string_view kNewWindow = "new-window";
constexpr std::string_view kShown = "ok";
constexpr std::string_view kNotShown = "no-window";
constexpr std::string_view kUnknown = "unknown-request";
// A held lock with no answer yet is usually an instance still starting: look again soon.
constexpr milliseconds kRetryPause{50};
// The answer goes out from the main thread into an empty socket buffer; it must never stall it.
constexpr milliseconds kAnswerTimeout{100};
// After a failed accept (out of descriptors, say) the same failure would come back at once.
constexpr milliseconds kAcceptRetryPause{50};

struct AskFailure {
  std::string why;
  bool final = false;  // asking again won't help
};

std::expected<void, std::string> fits_socket_address(const fs::path& path) {
  const std::size_t limit = platform::unix_socket_path_limit();
  if (path.native().size() <= limit) return {};
  return std::unexpected(fmt::format("the socket path is too long ({} bytes, max {}): {}",
                                     path.native().size(), limit, core::display_path(path)));
}

std::expected<void, AskFailure> ask_for_new_window(const fs::path& socket_path,
                                                   Clock::time_point deadline) {
  auto left = [&] {
    return std::max(std::chrono::ceil<milliseconds>(deadline - Clock::now()), milliseconds(1));
  };
  if (auto fits = fits_socket_address(socket_path); !fits) {
    return std::unexpected(AskFailure{fits.error(), true});
  }
  auto connection = platform::connect_unix_socket(socket_path, left());
  if (!connection) return std::unexpected(AskFailure{connection.error(), false});
  auto peer = platform::socket_peer(*connection);
  if (!peer) return std::unexpected(AskFailure{peer.error(), true});
  if (peer->uid != platform::current_uid()) {
    return std::unexpected(AskFailure{
        fmt::format("{} belongs to another user", core::display_path(socket_path)), true});
  }
  const std::string request = fmt::format("{}\n", kNewWindow);
  if (auto sent = platform::send_all(*connection, request, left()); !sent) {
    return std::unexpected(AskFailure{sent.error(), false});
  }
  auto answer = platform::read_line(*connection, kMaxLineBytes, left());
  if (!answer) {
    // Silence until the deadline needs no reason of its own.
    return std::unexpected(AskFailure{Clock::now() >= deadline ? "" : answer.error(), false});
  }
  if (*answer == kShown) return {};
  if (*answer == kNotShown) return std::unexpected(AskFailure{"it couldn't open a window", true});
  return std::unexpected(AskFailure{"it gave an answer this version doesn't know", true});
}

void answer_one(platform::SocketFd connection, platform::ConnectionBound::Place place,
                const HandOverActions& actions, milliseconds request_timeout) {
  // Another account's program has no say over this person's windows.
  auto peer = platform::socket_peer(connection);
  if (!peer || peer->uid != platform::current_uid()) return;
  auto request = platform::read_line(connection, kMaxLineBytes, request_timeout);
  if (!request) return;
  if (*request != kNewWindow) {
    (void)platform::send_all(connection, fmt::format("{}\n", kUnknown), kAnswerTimeout);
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
    (void)platform::send_all(held->socket, fmt::format("{}\n", shown ? kShown : kNotShown),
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
    auto lock = platform::FileLock::try_acquire(lock_path, kPrivateMode);
    if (!lock) {
      core::report_line(fmt::format(
          "Ombrel Terminal: couldn't lock the data folder {} ({}); a second start with it won't "
          "be noticed",
          core::display_path(folder), lock.error()));
      return {};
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
    why = fmt::format("no answer within {:g} s", bound.count() / 1000.0);
    if (!last.why.empty()) why += fmt::format(" ({})", last.why);
  }
  return {StartOutcome::Refused, nullptr,
          fmt::format("Ombrel Terminal is already running with this data folder ({}) and didn't "
                      "open a new window: {}",
                      core::display_path(folder), why)};
}

std::expected<void, std::string> start_hand_over_server(const DataFolderClaim& claim,
                                                        HandOverActions actions,
                                                        milliseconds request_timeout) {
  const fs::path path = claim.folder / kInstanceSocketName;
  if (auto fits = fits_socket_address(path); !fits) return fits;
  // Only the lock's holder gets here, so whatever sits at the path was left by an earlier one.
  std::error_code ignored;
  fs::remove(path, ignored);
  auto listener = platform::UnixListener::bind(path, kPrivateMode);
  if (!listener) {
    return std::unexpected(fmt::format("{} ({})", listener.error(), core::display_path(path)));
  }
  // Exactly 0600 whatever the umask took away, so the person's own starts can always connect.
  if (auto mode = platform::set_socket_file_mode(path, kPrivateMode); !mode) {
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
