// Applies the audit helper's event lines to audit.db and to the collectors' working tables:
// flows become connection rows, exec and fork lines process rows, and security and file lines
// rows of their own. Runs on the precise collector's thread with the collector locked and the
// batch's transaction open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_collector.hpp"
#include "core/sqlite.hpp"

namespace ot::audit {

// A member that is an integer fitting a signed 64-bit value; none otherwise.
std::optional<std::int64_t> json_u64(const nlohmann::json& line, std::string_view key);
// A string member, else the empty text.
std::string json_str(const nlohmann::json& line, std::string_view key);

// Keeps a copy of line for the next batches; dropped when 4096 lines already wait.
void defer_helper_event(AuditCollector& collector, const nlohmann::json& line, std::int64_t now_ms);

// The terminal (id, window) of a process not recorded yet, through its parent or its parent at
// creation.
std::optional<std::pair<std::uint32_t, std::string>> lookup_parent_pids(
    const AuditCollector& collector, const nlohmann::json& line,
    const std::vector<TerminalChild>& terminals);

// own_uid is this program's real user id, for the security classification.
bool insert_security_event(AuditCollector& collector, core::SqliteDb& db,
                           const nlohmann::json& line, std::uint32_t pid, std::int64_t ts,
                           const std::vector<TerminalChild>& terminals, const LabelTable& labels,
                           std::uint32_t own_uid);

// home and data are read by the caller (HOME and the data folder); a line of a process outside
// every terminal is deferred.
bool insert_file_event(AuditCollector& collector, core::SqliteDb& db, const nlohmann::json& line,
                       std::uint32_t pid, std::int64_t ts,
                       const std::vector<TerminalChild>& terminals, const LabelTable& labels,
                       std::int64_t now_ms, std::string_view home, std::string_view data);

// What the batch reads of its surroundings once, handed to every line.
struct HelperEventContext {
  std::int64_t now_ms = 0;
  std::uint32_t own_uid = 0;
  std::string home;
  std::string data;
};

// How long a flow's entry outlives its close or its process's exit, counted from the batch's time.
inline constexpr std::int64_t kFlowLingerMs = 15'000;

// The process and flow entries one batch added (with the rows they name), so that a failed
// commit forgets exactly those without copying every entry before each batch.
struct HelperBatchJournal {
  std::vector<std::pair<std::uint32_t, std::int64_t>> processes;
  std::vector<std::pair<std::pair<std::uint32_t, std::string>, std::int64_t>> flows;
};

// Applies one line; true when the caller should increase the revision.
bool apply_helper_event(AuditCollector& collector, core::SqliteDb& db, const nlohmann::json& line,
                        const std::vector<TerminalChild>& terminals, const LabelTable& labels,
                        const HelperEventContext& context);

}  // namespace ot::audit
