/*
 * Writes process rows to the database and keeps the collector's in-memory tables in step with
 * them. A process becomes live when its row is inserted, may change its program while live, and on
 * its end moves with its row id from the live table to the ended one. There it stays findable by
 * pid until its expiry, so a late exit can still complete the row. Expired entries are swept on
 * calls that end or look up a process, not by a timer, and both take the current time from the
 * caller.
 */
#include "audit/process_rows.hpp"

#include "audit/collector_rows.hpp"
#include "audit/helper_events.hpp"
#include "audit/host_names.hpp"
#include "audit/redact.hpp"

namespace ot::audit {
namespace {

// Allowed either way: starts at 1000 and 1002 count as the same, 1000 and 1003 don't.
constexpr std::int64_t kStartSlackMs = 2;

// Each expiry is the time of the call plus a fixed span, so with a clock that doesn't go back the
// queue is in expiry order and the sweep can stop at the first entry still in the future.
void forget_ended(AuditCollector& c, std::int64_t now) {
  while (!c.ended_order.empty() && c.ended_order.front().first <= now) {
    const auto [until, pid] = c.ended_order.front();
    c.ended_order.pop_front();
    // A later end of the same pid set a later expiry: that one is still kept.
    if (const auto it = c.ended_processes.find(pid);
        it != c.ended_processes.end() && it->second.until_ms == until) {
      c.ended_processes.erase(it);
    }
  }
}

// The row's end; precise when the helper reported it (with its wait status, if any).
void write_end(core::SqliteDb& db, std::int64_t row_id, std::int64_t ts,
               std::optional<std::int64_t> status, bool precise) {
  // MAX keeps a row precise once it is, while exit_status is overwritten, with NULL when there is
  // no status.
  run_statement(db,
                "UPDATE processes SET exited = ?1, last_seen = ?1, exit_status = ?2, precise = "
                "MAX(precise, ?3) WHERE id = ?4",
                [&](auto& s) {
                  s.bind_int64(1, ts);
                  if (status)
                    s.bind_int64(2, *status);
                  else
                    s.bind_null(2);
                  s.bind_int64(3, precise ? 1 : 0);
                  s.bind_int64(4, row_id);
                });
}

}  // namespace

bool same_process_start(std::int64_t a_ms, std::int64_t b_ms) {
  return a_ms - b_ms <= kStartSlackMs && b_ms - a_ms <= kStartSlackMs;
}

LiveProcess* insert_process_row(AuditCollector& c, core::SqliteDb& db, LiveProcess entry,
                                const NewProcessRow& row) {
  // Parameter 14 fills both first_seen and last_seen, so the two start equal. The start is kept in
  // microseconds and stored in whole milliseconds: 5250999 becomes 5250.
  const bool inserted = run_statement(
      db,
      "INSERT INTO processes(pid, ppid, started, pty_id, window, session, terminal, sandbox, "
      "name, exe, cmdline, cwd, is_shell, first_seen, last_seen, precise) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?14,?15)",
      [&](auto& s) {
        s.bind_int64(1, entry.pid);
        s.bind_int64(2, row.ppid);
        s.bind_int64(3, entry.start_us / 1000);
        s.bind_int64(4, entry.pty_id);
        s.bind_text(5, entry.window);
        s.bind_optional_text(6, entry.session);
        s.bind_optional_text(7, entry.terminal);
        s.bind_int64(8, entry.sandbox ? 1 : 0);
        s.bind_text(9, entry.name);
        s.bind_text(10, entry.exe);
        s.bind_text(11, entry.cmdline);
        s.bind_optional_text(12, row.cwd);
        s.bind_int64(13, row.is_shell ? 1 : 0);
        s.bind_int64(14, row.seen_ms);
        s.bind_int64(15, row.precise ? 1 : 0);
      });
  if (!inserted) return nullptr;
  // Must be read before anything else is inserted on this connection, or the entry would point at
  // another row.
  entry.row_id = db.last_insert_rowid();
  entry.last_written_ms = row.seen_ms;
  const std::uint32_t pid = entry.pid;
  // A new process under this pid: what was kept of an older one no longer names it.
  c.ended_processes.erase(pid);
  // Assigning replaces an entry still live under this pid without closing its row, so the caller
  // has to end that one first. A queue entry left in ended_order for the erased process does no
  // harm: forget_ended finds no match and only pops it.
  return &(c.live_processes[pid] = std::move(entry));
}

void record_process_program(core::SqliteDb& db, LiveProcess& entry, const std::string& exe,
                            const std::string& comm, const std::vector<std::string>& args,
                            const std::optional<std::string>& cwd, std::int64_t ts, bool precise) {
  // The row and the entry get the same name and redacted text, while the hosts below are read from
  // the arguments as given.
  const std::string name = process_display_name(exe, comm);
  const std::string cmdline = redacted_command_text(args);
  run_statement(db,
                "UPDATE processes SET exe = ?1, name = ?2, cmdline = ?3, cwd = COALESCE(?4, cwd), "
                "last_seen = MAX(last_seen, ?5), precise = MAX(precise, ?6) WHERE id = ?7",
                [&](auto& s) {
                  s.bind_text(1, exe);
                  s.bind_text(2, name);
                  s.bind_text(3, cmdline);
                  s.bind_optional_text(4, cwd);
                  s.bind_int64(5, ts);
                  s.bind_int64(6, precise ? 1 : 0);
                  s.bind_int64(7, entry.row_id);
                });
  entry.exe = exe;
  entry.comm = comm;
  entry.name = name;
  entry.cmdline = cmdline;
  entry.hosts = hosts_from_command_line(args);
  entry.last_written_ms = ts;
}

void end_live_process(AuditCollector& c, core::SqliteDb& db, std::uint32_t pid, std::int64_t ts,
                      ProcessEnd how, std::optional<std::int64_t> status, std::int64_t now) {
  const auto it = c.live_processes.find(pid);
  // A pid that isn't live changes nothing, so ending it twice is harmless.
  if (it == c.live_processes.end()) return;
  const std::int64_t row_id = it->second.row_id;
  const bool reported = how == ProcessEnd::kExitReported;
  // The exact end is unknown here, so an end already in the row wins, and last_seen, exit_status
  // and precise stay as they were.
  if (how == ProcessEnd::kUnseen) {
    run_statement(db, "UPDATE processes SET exited = COALESCE(exited, ?1) WHERE id = ?2",
                  [&](auto& s) {
                    s.bind_int64(1, ts);
                    s.bind_int64(2, row_id);
                  });
  } else {
    write_end(db, row_id, ts, status, reported);
  }
  // Connections closed earlier keep their own closing time.
  run_statement(
      db,
      "UPDATE connections SET closed = ?1, last_seen = ?1 WHERE proc_id = ?2 AND closed IS NULL",
      [&](auto& s) {
        s.bind_int64(1, ts);
        s.bind_int64(2, row_id);
      });
  std::map<std::string, std::int64_t> connection_rows;
  // Each dropped connection leaves its row id behind under its flow, to be kept with the ended
  // process.
  std::erase_if(c.live_connections, [pid, &connection_rows](const auto& item) {
    if (item.first.pid != pid) return false;
    connection_rows.emplace(item.first.flow, item.second.row_id);
    return true;
  });
  // Flows are ordered by pid and then by flow text; the empty text sorts first, so the walk starts
  // at this pid's first flow and stops at the next pid. A flow that already has an expiry keeps
  // it.
  for (auto flow = c.precise_flows.lower_bound({pid, std::string()});
       flow != c.precise_flows.end() && flow->first.first == pid; ++flow) {
    if (!flow->second.expiry_ms) flow->second.expiry_ms = now + kFlowLingerMs;
  }
  forget_ended(c, now);
  // With now at 100000 the entry is kept until 115000 and is gone from that millisecond on.
  const std::int64_t until = now + kEndedProcessMs;
  c.ended_processes[pid] =
      EndedProcess{std::move(it->second), until, reported, std::move(connection_rows)};
  c.ended_order.emplace_back(until, pid);
  // Comes last, since it and the entry behind it are used up to here.
  c.live_processes.erase(it);
}

EndedProcess* ended_process(AuditCollector& c, std::uint32_t pid,
                            std::optional<std::int64_t> start_ms, std::int64_t now) {
  // Sweeping first means an expired process is never returned. It also means a pointer from an
  // earlier call may be gone after this one.
  forget_ended(c, now);
  const auto it = c.ended_processes.find(pid);
  if (it == c.ended_processes.end()) return nullptr;
  // Guards against a reused pid; without a start the pid alone decides.
  if (start_ms && !same_process_start(*start_ms, it->second.process.start_us / 1000)) {
    return nullptr;
  }
  return &it->second;
}

void record_late_exit(core::SqliteDb& db, EndedProcess& ended, std::int64_t ts,
                      std::optional<std::int64_t> status) {
  // The first late report settles the row, even one without a status; later ones change nothing.
  if (ended.status_known) return;
  write_end(db, ended.process.row_id, ts, status, true);
  ended.status_known = true;
}

}  // namespace ot::audit
