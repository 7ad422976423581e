// `Session`: the saved state of every window of this run (its last snapshot and frame), the
// snapshots staged for reopened windows, and the writes of session.json. Windows and commands
// use it on the main thread, the quit save on the quit thread; the windows map and the staged
// map each have their own mutex, never held together, and never during file work.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state_read.hpp"
#include "session/session_link.hpp"
#include "session/session_tree.hpp"

namespace ot::session {

class Session final : public SessionLink {
 public:
  // path none: the file is never written during this run. intact: the file was read cleanly.
  explicit Session(std::optional<std::filesystem::path> path, bool intact = true);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::optional<std::filesystem::path>& path() const { return path_; }
  bool intact() const { return intact_; }

  // session_stage_window: the staged map gets the state under label, then the windows map the
  // whole saved window under the label's number.
  void stage_window(const std::string& label, const core::SavedWindow& saved) override;
  void restage_window(const std::string& label) override;
  // session_restore's work: the snapshot staged for label, taken out; none when there is none.
  std::optional<nlohmann::json> take_staged(const std::string& label);
  // session_save's work once the terms and the quitting flag allowed it: the window's entry
  // becomes {frame, state}, then the file is written. keep_copy_first: session.json is kept
  // aside once this run (keep_bad_copy) before this write replaces it, for a window whose
  // saved state couldn't be rebuilt whole.
  void save_window(std::uint32_t number, std::optional<core::WindowFrame> frame,
                   nlohmann::json state, bool keep_copy_first = false);
  void note_frame(std::uint32_t number, const std::optional<core::WindowFrame>& frame) override;
  void forget_window(std::uint32_t number, const std::string& label) override;
  // session_write: nothing without a path or before the terms; failures are silent.
  void write() override;

  // Queries of Recent, the VM commands and the contents upkeep; each from a copy taken under
  // the windows lock.
  std::vector<nlohmann::json> session_states() const;  // in window-number order
  std::set<std::string> open_tab_uids() const;
  std::map<std::string, VmSessionPlace> open_vm_sessions() const;
  std::map<std::uint32_t, core::SavedWindow> windows() const;
  // Changes every window state in place, in window-number order, under the windows lock (the
  // quit save notes their Claude Code conversations this way).
  void update_states(const std::function<void(nlohmann::json&)>& change);

 private:
  void write_file(bool keep_copy_first);

  const std::optional<std::filesystem::path> path_;
  const bool intact_;
  mutable std::mutex windows_mutex_;
  std::map<std::uint32_t, core::SavedWindow> windows_;
  std::mutex staged_mutex_;
  std::map<std::string, nlohmann::json> staged_;
  std::atomic<bool> copy_kept_{false};
};

// session.json's text: pretty JSON (two-space indent) without a final line break; entries in
// the given order, each {frame or null, state}, snapshot keys sorted.
std::string render_session(const std::vector<core::SavedWindow>& windows);

}  // namespace ot::session
