// The running instance's side of the hand-over: it answers second starts (see instance_claim.hpp)
// by opening a window. The set-up serves from the thread "instance-accept".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/instance_claim.hpp"
#include "platform/shell.hpp"

namespace ot::app {

// How many hand-overs may wait for the main thread at once; a connection over it is closed
// unanswered, and its start asks again until its own bound.
inline constexpr std::size_t kMaxWaitingHandOvers = 8;
// How long the running instance waits for a connected start to say what it wants.
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};

// How the running instance carries out a second start's request. run_on_main runs a function
// where windows may be opened; open_window opens one (or brings the terms forward) and says
// whether a window now shows.
struct HandOverActions {
  std::function<void(std::function<void()>)> run_on_main;
  std::function<bool()> open_window;
};

// Replaces any leftover socket of an earlier holder with a new one (0600) in the claimed folder
// and starts "instance-accept". Only connections from this user are heard; each gets
// kRequestTimeout (or `request_timeout`) to send its one line.
std::expected<void, std::string> start_hand_over_server(
    const DataFolderClaim& claim, HandOverActions actions,
    std::chrono::milliseconds request_timeout = kRequestTimeout);

// The set-up's part: when this process holds its data folder, answers second starts by opening a
// window the way a launch of a running desktop application does. A failure is one line on
// standard error; the run goes on without hand-overs.
void serve_second_starts(shell::App& app);

}  // namespace ot::app
