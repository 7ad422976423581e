// One running application per data folder. A windowed start claims the folder's lock before it
// reads or writes anything there; a start that finds the lock held asks the running instance,
// through a small socket beside the lock, for a new window and then ends. The program's entry
// asks before it loads the libraries a window needs, so a second start hands over at once; the
// application claims again for its run (main thread, before the application exists).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_lock.hpp"

namespace ot::app {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.sock";
inline constexpr unsigned kInstanceFileMode = 0600;
// The hand-over's words, each a line; no line is longer than the bound. The running instance
// answers a request it will carry out with "accepted" at once, then with whether a window shows.
inline constexpr std::string_view kHandOverRequest = "new-window";
inline constexpr std::string_view kHandOverAccepted = "accepted";
inline constexpr std::string_view kHandOverShown = "ok";
inline constexpr std::string_view kHandOverNotShown = "no-window";
inline constexpr std::string_view kHandOverUnknown = "unknown-request";
inline constexpr std::size_t kHandOverMaxLineBytes = 64;
// How long a second start waits for the running instance, which may still be starting: on a
// loaded machine it can take tens of seconds before it listens, and as long again before its
// main thread opens the window.
inline constexpr std::chrono::milliseconds kHandOverBound{60000};
// How long a listening instance may take to accept a request. One that doesn't is stuck (or
// stopped), not starting: waiting longer for it would only keep the person waiting.
inline constexpr std::chrono::milliseconds kHandOverAcceptBound{5000};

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
  // Refused: the line for standard error. Run: a line for standard error when the lock couldn't
  // be taken for a reason of its own, else empty.
  std::string message;
};

// What a windowed start does about its data folder. Self-test runs without a data folder of
// their own take no lock. A folder that can't be made, or a lock that can't be taken for a reason
// other than another holder, lets the run go on without one (the latter with its message). A held
// lock is retried alongside the hand-over until `bound`, so a holder that has just ended frees the
// folder for this start, and one still starting is waited for; a holder that listens but doesn't
// accept the request within kHandOverAcceptBound is reported at once.
StartDecision claim_data_folder(std::chrono::milliseconds bound = kHandOverBound);
StartDecision claim_data_folder_at(const std::filesystem::path& folder,
                                   std::chrono::milliseconds bound);

// A self-test run without a data folder of its own keeps no state files at all, and takes no lock.
bool smoke_without_data_dir();

}  // namespace ot::app
