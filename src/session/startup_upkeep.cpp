/*
 * Compares the saved session with Recent's last set and replaces that set when it is stale, then
 * clears stored contents by the ids still referenced.
 */
#include "session/startup_upkeep.hpp"

namespace ot::session {

void catch_up_last_set(HistoryLink& history, const std::vector<core::SavedWindow>& saved,
                       std::optional<std::int64_t> session_mtime_ms) {
  if (!session_mtime_ms || saved.empty()) return;
  // For a session time of 100000, a last set from 95000 is still current and one from 94999 is
  // replaced.
  if (auto last = history.last_set_saved_at();
      last && *last + kLastSetSlackMs >= *session_mtime_ms) {
    return;
  }
  std::vector<nlohmann::json> windows;
  windows.reserve(saved.size());
  for (const auto& window : saved) {
    windows.push_back(window.state);
    history.note_window_claude(windows.back());
  }
  history.replace_last_set(*session_mtime_ms, std::move(windows));
  history.write();
}

void startup_contents_sweep(const Contents& contents, HistoryLink& history,
                            const std::vector<core::SavedWindow>& saved, const SweepInputs& in) {
  // A file that wasn't read cleanly may hide references, and the sweep would delete contents still
  // in use.
  if (!in.session_read_cleanly || !in.history_read_cleanly) return;
  if (!in.option_on) {
    contents_sweep(contents.folder());
    return;
  }
  if (!in.references_this_folder) return;
  std::set<std::string> kept = history.kept_cids();
  for (const auto& window : saved) tree_cids(window.state, kept);
  contents_sweep_unkept(contents.folder(), kept);
}

}  // namespace ot::session
