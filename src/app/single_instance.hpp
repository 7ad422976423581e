// One running application per data folder. A windowed start claims the folder's lock before it
// reads or writes anything there; a start that finds the lock held asks the running instance,
// through a small socket beside the lock, for a new window and then ends. app_main claims (main
// thread, before the application exists); the set-up serves from the thread "instance-accept".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_lock.hpp"
#include "platform/shell.hpp"

namespace ot::app {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.sock";
// How long a second start waits for the running instance, which may still be starting.
inline constexpr std::chrono::milliseconds kHandOverBound{5000};
// How many hand-overs may wait for the main thread at once; a connection over it is closed
// unanswered, and its start asks again until its own bound.
inline constexpr std::size_t kMaxWaitingHandOvers = 8;
// How long the running instance waits for a connected start to say what it wants.
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};

// The data folder this process holds, with the lock that says so. Registered with the
// application for the whole run; the lock goes when the process ends.
struct DataFolderClaim {
  std::filesystem::path folder;
  platform::FileLock lock;
};

enum class StartOutcome {
  Run,         // this process runs the application
  HandedOver,  // the running instance opened a window: exit 0
  Refused,     // an instance holds the folder but couldn't be asked: print message, exit 1
};

struct StartDecision {
  StartOutcome outcome = StartOutcome::Run;
  std::shared_ptr<DataFolderClaim> claim;  // Run: the held folder; none when the run takes no lock
  std::string message;                     // Refused: the line for standard error
};

// What a windowed start does about its data folder. Self-test runs without a data folder of
// their own take no lock. A folder that can't be made, or a lock that can't be taken for a reason
// other than another holder, lets the run go on without one (the latter with a line on standard
// error). A held lock is retried alongside the hand-over until `bound`, so a holder that has just
// ended frees the folder for this start.
StartDecision claim_data_folder(std::chrono::milliseconds bound = kHandOverBound);
StartDecision claim_data_folder_at(const std::filesystem::path& folder,
                                   std::chrono::milliseconds bound);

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
