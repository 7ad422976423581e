// `History`, Recent's state: closed sessions, closed terminals kept for Claude Code resume and
// the last set, stored in history.json; with the noting of Claude Code conversations in
// snapshots, expiry and caps, and the two recordings. Any thread (IPC, agent and quit threads)
// under one mutex; the only lock taken while it is held is the Session's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state_read.hpp"
#include "session/claude_code.hpp"
#include "session/history_link.hpp"

namespace ot::session {

inline constexpr std::size_t kMaxClosed = 2000;
inline constexpr std::size_t kMaxTerminals = 2000;
inline constexpr std::size_t kMaxConvsPerPane = 8;
inline constexpr std::size_t kMaxTitleChars = 120;

struct Entry {
  std::string id;
  std::int64_t closed_at = 0;
  std::string window;
  std::string title;
  nlohmann::json state;
};

struct ClosedTerminal {
  std::int64_t closed_at = 0;
  std::string session;
  nlohmann::json sandbox;  // null when none
  nlohmann::json pane;
};

struct LastSet {
  std::int64_t saved_at = 0;
  std::vector<nlohmann::json> windows;
};

// Readers of the three records; none for a record of unknown shape.
std::optional<Entry> read_entry(const nlohmann::json& value);
std::optional<ClosedTerminal> read_closed_terminal(const nlohmann::json& value);
std::optional<LastSet> read_last_set(const nlohmann::json& value);
core::HistoryShapes history_shapes();

// A pane's conversations; empty when "claude" isn't a list of valid records, non-UUID ids dropped.
std::vector<Conv> read_convs(const nlohmann::json& pane);
nlohmann::ordered_json conv_to_json(const Conv& conv);

// The string under "kind" of an object, and a VM spec's id.
std::optional<std::string> json_kind(const nlohmann::json& value);
std::optional<std::string> vm_id_of(const nlohmann::json& spec);
bool vm_exists(const std::optional<std::filesystem::path>& vm_folder, const std::string& id);

// Tightens a light sandbox spec for an agent limited to sandbox sessions.
void restrict_sandbox_spec(nlohmann::json& spec);

// Every content id referenced anywhere in the records.
std::set<std::string> history_cids(const std::vector<Entry>& closed,
                                   const std::vector<ClosedTerminal>& terminals,
                                   const std::optional<LastSet>& last_set);

// The first count characters (code points) of text.
std::string first_chars(const std::string& text, std::size_t count);

class History final : public HistoryLink {
 public:
  // path none: nothing is ever written. vm_folder: the "vms" folder, none without VMs.
  History(shell::App& app, std::optional<std::filesystem::path> path,
          std::optional<std::filesystem::path> vm_folder);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Loads the usable members of what the start-up reader kept.
  void load(const nlohmann::json& value);

  const std::optional<std::filesystem::path>& path() const { return path_; }
  const std::optional<std::filesystem::path>& vm_folder() const { return vm_folder_; }
  shell::App& app() { return app_; }

  // The records, under the lock. fn must not take the History lock again.
  template <class Fn>
  auto with_records(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(closed_, terminals_, last_set_);
  }

  void history_write();
  void history_changed();
  void history_expire();
  std::set<std::string> history_kept_cids();
  void contents_sweep_unreferenced(const std::set<std::string>& candidates);
  void history_remove(const std::string& id);
  void history_forget(const std::string& id);

  void note_pane_claude(nlohmann::json& pane, std::int64_t now);
  void note_tab_claude(nlohmann::json& tab, std::int64_t now);
  void note_window_claude(nlohmann::json& state, std::int64_t now);

  void record_closed_session(nlohmann::json tab, const std::string& window);
  void record_closed_terminal(const std::string& session, nlohmann::json sandbox,
                              nlohmann::json pane);
  // The quit save: each window state's conversations noted, then the last set and the write.
  void save_last_set_at_quit();

  // HistoryLink, for the start-up upkeep.
  std::set<std::string> kept_cids() override { return history_kept_cids(); }
  std::optional<std::int64_t> last_set_saved_at() override;
  void replace_last_set(std::int64_t saved_at, std::vector<nlohmann::json> windows) override;
  void write() override { history_write(); }
  void note_window_claude(nlohmann::json& state) override;

 private:
  std::string render_locked() const;
  bool keeps_vm(const Entry& entry) const;

  shell::App& app_;
  const std::optional<std::filesystem::path> path_;
  const std::optional<std::filesystem::path> vm_folder_;
  std::mutex mutex_;
  std::vector<Entry> closed_;
  std::vector<ClosedTerminal> terminals_;
  std::optional<LastSet> last_set_;
};

}  // namespace ot::session
