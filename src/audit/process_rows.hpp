// The process rows both collectors keep in audit.db and in the working tables: a process is
// recorded once, whichever collector sees it first, and its end is kept for a while so that
// what the other collector reports late (its exec, its exit status, a connection it made just
// before it ended) lands on the same row instead of opening a second one. Only for the
// collectors' own files; the caller holds the collector's mutex and the open transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit_collector.hpp"
#include "core/sqlite.hpp"

namespace ot::audit {

// How long an ended process still takes its late lines: as long as its flows linger.
inline constexpr std::int64_t kEndedProcessMs = 15'000;

// Whether two starts (ms) name one process: the collectors read the same start through
// different clocks' rounding.
bool same_process_start(std::int64_t a_ms, std::int64_t b_ms);

// The columns of a new process row that its live entry doesn't keep.
struct NewProcessRow {
  std::uint32_t ppid = 0;
  std::optional<std::string> cwd;
  bool is_shell = false;
  bool precise = false;
  std::int64_t seen_ms = 0;  // first_seen and last_seen
};

// Inserts entry's row (its started column from entry.start_us) and makes it live; nullptr,
// with nothing kept, when the INSERT failed.
LiveProcess* insert_process_row(AuditCollector& collector, core::SqliteDb& db, LiveProcess entry,
                                const NewProcessRow& row);

// A recorded process runs a new program: its executable, name, command line and folder (the
// folder kept when unknown).
void record_process_program(core::SqliteDb& db, LiveProcess& entry, const std::string& exe,
                            const std::string& comm, const std::vector<std::string>& args,
                            const std::optional<std::string>& cwd, std::int64_t ts, bool precise);

// How a process's end became known.
enum class ProcessEnd {
  kSeenGone,      // a pass found it gone: it ended by ts
  kExitReported,  // the helper reported its exit at ts, with its wait status when it had one
  kUnseen,        // its pid is another process's now: it ended unseen, some time before ts
};

// The live process pid ended: its row and open connections closed, its live entries dropped,
// its flows' lingers started, and its entry kept among the ended processes until
// kEndedProcessMs after now.
void end_live_process(AuditCollector& collector, core::SqliteDb& db, std::uint32_t pid,
                      std::int64_t ts, ProcessEnd how, std::optional<std::int64_t> status,
                      std::int64_t now);

// The ended process pid, when it is still kept and (with start_ms given) started then.
EndedProcess* ended_process(AuditCollector& collector, std::uint32_t pid,
                            std::optional<std::int64_t> start_ms, std::int64_t now);

// An exit reported after the process's row was closed: the row takes the exact end and the
// wait status, once.
void record_late_exit(core::SqliteDb& db, EndedProcess& ended, std::int64_t ts,
                      std::optional<std::int64_t> status);

}  // namespace ot::audit
