/*
 * Keeps the latest saved state of each window in memory and writes the whole set to the session
 * file. windows_, keyed by window number, is what gets written; staged_, keyed by label, holds
 * states waiting to be picked up once through take_staged. Each map has its own mutex, and the two
 * are never held together here. save_window and forget_window write the file, while note_frame and
 * update_states change memory only and reach the disk with the next write.
 */
#include "session/session.hpp"

#include "core/data_dir.hpp"
#include "core/json_file.hpp"
#include "terms/terms_flag.hpp"

namespace ot::session {

Session::Session(std::optional<std::filesystem::path> path, bool intact)
    : path_(std::move(path)), intact_(intact) {}

// The state goes into both maps, so a write that happens before the window first saves itself
// still includes it.
void Session::stage_window(const std::string& label, const core::SavedWindow& saved) {
  {
    std::lock_guard lock(staged_mutex_);
    staged_[label] = saved.state;
  }
  std::lock_guard lock(windows_mutex_);
  windows_[window_number(label)] = saved;
}

// Stages the last saved state again so the window can pick it up once more. An unknown window or a
// state that isn't an object leaves the staged entry as it was.
void Session::restage_window(const std::string& label) {
  std::optional<nlohmann::json> state;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(window_number(label));
    if (it != windows_.end() && it->second.state.is_object()) state = it->second.state;
  }
  if (!state) return;
  std::lock_guard lock(staged_mutex_);
  staged_[label] = std::move(*state);
}

// Hands a state out once: it is erased here, so a second call for the same label gives nullopt.
std::optional<nlohmann::json> Session::take_staged(const std::string& label) {
  std::lock_guard lock(staged_mutex_);
  auto it = staged_.find(label);
  if (it == staged_.end()) return std::nullopt;
  nlohmann::json state = std::move(it->second);
  staged_.erase(it);
  return state;
}

void Session::save_window(std::uint32_t number, std::optional<core::WindowFrame> frame,
                          nlohmann::json state, bool keep_copy_first) {
  {
    std::lock_guard lock(windows_mutex_);
    // Replaces the whole entry, so an empty frame clears the stored one, whereas note_frame
    // ignores an empty frame.
    windows_[number] = core::SavedWindow{frame, std::move(state)};
  }
  write_file(keep_copy_first);
}

void Session::note_frame(std::uint32_t number, const std::optional<core::WindowFrame>& frame) {
  if (quitting() || !frame) return;
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(number);
  // Only updates windows already known, so a late frame report can't bring back a forgotten one.
  if (it != windows_.end()) it->second.frame = frame;
}

void Session::forget_window(std::uint32_t number, const std::string& label) {
  // Windows that close during a quit must stay in the map, or the saved session would shrink as
  // they go.
  if (quitting()) return;
  {
    std::lock_guard lock(staged_mutex_);
    staged_.erase(label);
  }
  bool removed = false;
  {
    std::lock_guard lock(windows_mutex_);
    removed = windows_.erase(number) > 0;
  }
  // Called after the lock is released, because write_file locks windows_mutex_ itself.
  if (removed) write();
}

void Session::write() {
  write_file(false);
}

void Session::write_file(bool keep_copy_first) {
  // Without a path, or before the terms are accepted, nothing is written and the state lives in
  // memory only.
  if (!path_ || !terms::terms_accepted()) return;
  // The copy is taken inside the file's turn: a writer that copied earlier state has renamed its
  // file before this one copies, so the file always ends with the newest state.
  (void)core::write_text_file_in_turn(
      *path_,
      [&]() -> std::optional<std::string> {
        // exchange lets just the first request make the copy. The && order matters: writes that
        // don't ask for a copy leave the flag unset.
        if (keep_copy_first && !copy_kept_.exchange(true)) {
          // The start may have kept these same bytes aside already (other windows unusable).
          core::keep_bad_copy_once(*path_, "a saved window in it couldn't be restored",
                                   core::kMaxSessionFileBytes);
        }
        // Copied under the lock but rendered after it, so other threads can save windows during
        // the slower rendering.
        std::vector<core::SavedWindow> copy;
        {
          std::lock_guard lock(windows_mutex_);
          copy.reserve(windows_.size());
          for (const auto& [number, saved] : windows_) copy.push_back(saved);
        }
        return render_session(copy);
      },
      std::nullopt);
}

std::vector<nlohmann::json> Session::session_states() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<nlohmann::json> states;
  states.reserve(windows_.size());
  for (const auto& [number, saved] : windows_) states.push_back(saved.state);
  return states;
}

// The callback runs with windows_mutex_ held, so it must not call Session methods that take that
// lock.
void Session::update_states(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard lock(windows_mutex_);
  for (auto& [number, saved] : windows_) change(saved.state);
}

std::set<std::string> Session::open_tab_uids() const {
  return tab_uids(session_states());
}

// Window numbers travel with the states so each VM can be traced to its window; the search runs on
// copies, outside the lock.
std::map<std::string, VmSessionPlace> Session::open_vm_sessions() const {
  std::vector<std::pair<std::uint32_t, nlohmann::json>> states;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [number, saved] : windows_) states.emplace_back(number, saved.state);
  }
  return vm_sessions(states);
}

std::map<std::uint32_t, core::SavedWindow> Session::windows() const {
  std::lock_guard lock(windows_mutex_);
  return windows_;
}

// A window without a frame gets an explicit null. The ordered type keeps insertion order, so
// "frame" comes before "state".
std::string render_session(const std::vector<core::SavedWindow>& windows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& saved : windows) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (saved.frame) {
      entry["frame"] = nlohmann::ordered_json{{"x", saved.frame->x},
                                              {"y", saved.frame->y},
                                              {"w", saved.frame->w},
                                              {"h", saved.frame->h}};
    } else {
      entry["frame"] = nullptr;
    }
    // Converted from the sorted map, so the snapshot's keys keep ascending order.
    entry["state"] = nlohmann::ordered_json(saved.state);
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["windows"] = std::move(list);
  // Bad UTF-8 in a title is replaced rather than costing the whole file.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ot::session
