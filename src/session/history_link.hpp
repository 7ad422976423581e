// What the start-up upkeep takes from Recent (`History`): the contents ids it still keeps, its
// last set's time, the replacement of that set with its write, and noting a window's Claude Code
// conversations. The set-up registers a stand-in holding no record until Recent is built.
// Main thread during the set-up; implementations guard their own data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace ot::session {

class HistoryLink {
 public:
  virtual ~HistoryLink() = default;
  // history_kept_cids: every contents id a record of Recent references.
  virtual std::set<std::string> kept_cids() = 0;
  // The last set's saved_at (ms since 1970), none when there is no last set.
  virtual std::optional<std::int64_t> last_set_saved_at() = 0;
  // Replaces the last set with these window states.
  virtual void replace_last_set(std::int64_t saved_at, std::vector<nlohmann::json> windows) = 0;
  // history_write: saves history.json; failures are ignored.
  virtual void write() = 0;
  // note_window_claude at start-up: attaches the Claude Code conversations of each pane of a
  // window state (no terminal exists yet) and drops every pane's "pty".
  virtual void note_window_claude(nlohmann::json& state) = 0;
};

// Holds no record: references nothing, has no last set, and keeps nothing it is given.
class NoHistory final : public HistoryLink {
 public:
  std::set<std::string> kept_cids() override { return {}; }
  std::optional<std::int64_t> last_set_saved_at() override { return std::nullopt; }
  void replace_last_set(std::int64_t, std::vector<nlohmann::json>) override {}
  void write() override {}
  void note_window_claude(nlohmann::json&) override {}
};

// The registered link, else a NoHistory.
std::shared_ptr<HistoryLink> history_link(shell::App& app);

}  // namespace ot::session
