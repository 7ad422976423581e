// The two kinds of start-up upkeep of stored state that follow Recent's loading: making a saved
// session newer than Recent's last set the last set, and deleting saved terminal contents that
// nothing references any more. Main thread, once, from the set-up.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/state_read.hpp"
#include "session/contents.hpp"
#include "session/history_link.hpp"

namespace ot::session {

// A last set written up to this long before session.json still counts as current.
inline constexpr std::int64_t kLastSetSlackMs = 5000;

// When session.json (modified at session_mtime_ms) holds windows and is more than 5 s newer than
// Recent's last set, or there is no last set, the saved windows become the last set.
void catch_up_last_set(HistoryLink& history, const std::vector<core::SavedWindow>& saved,
                       std::optional<std::int64_t> session_mtime_ms);

struct SweepInputs {
  bool session_read_cleanly = true;
  bool history_read_cleanly = true;
  bool option_on = true;  // restore_contents_on
  // False when session.json or history.json was moved by its override variable while the data
  // folder wasn't: their ids then say nothing about this contents folder.
  bool references_this_folder = true;
};

// Deletes saved contents neither Recent nor a saved window references, and every temporary file;
// with the option off, every file the store wrote. Nothing unless both files were read cleanly.
void startup_contents_sweep(const Contents& contents, HistoryLink& history,
                            const std::vector<core::SavedWindow>& saved, const SweepInputs& in);

}  // namespace ot::session
