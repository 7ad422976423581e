// What Recent shows and gives back: the listing, the remembered Claude Code conversations, the
// reopen plans and the take of a closed session. Any thread (IPC and agent threads); each takes
// the History lock for its own reads, the Session's only inside it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/history.hpp"

namespace ot::session {

inline constexpr const char* kListingNote =
    "Reopen a session with reopen_session(id) (id \"last\" = every session from the last set "
    "that isn't open now). Resume Claude conversations with resume_claude_sessions. "
    "Conversations are matched by folder and time unless the id was typed (confidence).";

// One remembered conversation with where it was noted.
struct ConvRecord {
  Conv conv;
  std::string session;
  std::string from;  // entry id, "terminal" or "last"
  nlohmann::json sandbox;
  std::int64_t time = 0;
  bool open_now = false;
};

nlohmann::json conv_record_json(const ConvRecord& record);

// The listing; no expiry runs here.
nlohmann::json history_listing(History& history, std::optional<double> since_hours,
                               bool claude_only);

// The conversation records, one per id, newest first.
std::vector<ConvRecord> collect_claude_convs(History& history, bool filter_on, std::int64_t cutoff);

// The tab snapshots to reopen for an entry id or "last", or the error text.
std::expected<std::vector<nlohmann::json>, std::string> reopen_plan(History& history,
                                                                    const std::string& id,
                                                                    bool resume, bool sandbox_only);

// The VM id and window label when the entry's Linux VM is open in a window other than window.
std::optional<std::pair<std::string, std::string>> history_find_entry(
    History& history, const std::string& id, const std::optional<std::string>& window);

// {focused, tabs: []}, {tabs}, or the error text.
std::expected<nlohmann::json, std::string> history_take(History& history, const std::string& id,
                                                        bool resume, const std::string& window);

}  // namespace ot::session
