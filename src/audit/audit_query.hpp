// The read side of audit.db: one filtered page of one kind of record, the store's totals for the
// panel's footer, and the filter as the page sends it. Any thread; a query takes the store's
// lock once for all of its statements. Callers: the audit commands and their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audit/audit_state.hpp"
#include "core/sqlite.hpp"

namespace ot::audit {

inline constexpr std::int64_t kDefaultPageRows = 200;
inline constexpr std::int64_t kMaxPageRows = 2000;
inline constexpr int kMaxSessionLabels = 100;

// The default collector's tick and its tick during a burst, shown in the panel's footer.
inline constexpr int kCollectorTickMs = 250;
inline constexpr int kCollectorBurstMs = 15;

enum class AuditKind { Connections, Processes, Files, Security };

// What the panel asks for. Absent texts add no condition, and neither do empty ones.
struct AuditFilter {
  std::string kind;                    // "processes", "files", "security"; else connections
  std::optional<std::string> text;     // search words
  std::optional<std::string> session;  // equality filters
  std::optional<std::string> terminal;
  std::optional<std::string> protocol;   // connections only
  std::optional<std::string> direction;  // connections only
  std::optional<std::string> action;     // files: reads, changes, sensitive; security: high, medium
  std::optional<std::string> category;   // security only
  std::optional<std::int64_t> since;     // milliseconds since 1970, inclusive
  std::optional<std::int64_t> until;     // inclusive; processes, connections and files
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// The filter from the page's JSON object: unknown keys ignored, null as absent (except `kind`).
// A value of the wrong type answers the reason, for the dispatcher's argument error.
std::expected<AuditFilter, std::string> parse_audit_filter(const nlohmann::json& value);

// Exactly "processes", "files" or "security" name those kinds; anything else is connections.
AuditKind audit_kind(std::string_view kind);

// A search word as a LIKE pattern (ESCAPE '\') that matches it literally anywhere in a text.
std::string escape_like(std::string_view word);

struct AuditPage {
  std::int64_t total = 0;                         // every matching record
  nlohmann::json rows = nlohmann::json::array();  // at most the page size, newest first
};

// The count and the page of one kind. The caller holds the store's lock. Fails with the store's
// message when the count or the page can't be prepared, bound or run; a failure while stepping
// through the page ends it with the rows read so far.
std::expected<AuditPage, std::string> build_audit_query(core::SqliteDb& db,
                                                        const AuditFilter& filter);

// Up to 100 session labels of the processes table, most recently started first; empty when the
// statement fails. The caller holds the store's lock.
nlohmann::json audit_sessions(core::SqliteDb& db);

// {rev, total, rows, sessions}: the revision is read before the lock is taken, so a write that
// lands meanwhile shows as a newer revision at the panel's next poll. superseded, when given, is
// asked before the lock is taken and every few thousand steps of the statements: once it says
// true the query gives up, and fails with kQuerySuperseded.
std::expected<nlohmann::json, std::string> run_audit_query(
    const Audit& audit, const AuditFilter& filter,
    const std::function<bool()>& superseded = nullptr);

inline constexpr std::string_view kQuerySuperseded = "a newer query took its place";

// The row count of one of the four tables; 0 when the statement fails.
std::int64_t count_rows(core::SqliteDb& db, std::string_view table);

// The footer's facts: path, timings, nettop, row counts, high-severity events of the last day
// before now_ms, the oldest process and `collector`, which is built while the store's lock is
// still held. Never fails: failed counts give 0, a failed oldest gives null.
nlohmann::json audit_info_reply(const Audit& audit, std::int64_t now_ms,
                                const std::function<nlohmann::json()>& collector);

}  // namespace ot::audit
