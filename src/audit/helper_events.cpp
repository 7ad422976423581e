// Every statement's failure is skipped on its own: a line that half applies still leaves the
// tables consistent with what was stored, and only a failed INSERT keeps a process or flow out
// of the working tables so that its later lines are deferred or ignored.
#include "audit/helper_events.hpp"

#include <algorithm>
#include <limits>

#include "audit/collector_rows.hpp"
#include "audit/file_policy.hpp"
#include "audit/host_names.hpp"
#include "audit/process_rows.hpp"
#include "audit/redact.hpp"
#include "audit/security_events.hpp"
#include "platform/net_address.hpp"

namespace ot::audit {
namespace {

using nlohmann::json;

// Turns parsed helper lines into database rows and keeps the in-memory process and flow tables in
// step with them. apply_helper_event checks the pid, picks a handler by the line's "t" value, and
// passes back whether stored data changed. Flow lines depend on process lines: a flow needs a live
// or ended owner, and later byte, close and name lines find their row through the flow entry made
// by flow_open. Some lines that arrive before what they refer to go to the pending list, which the
// batch code runs through the same entry point again. New process and flow entries are also noted
// in the batch journal, so a failed commit can remove them.
constexpr std::size_t kMaxPending = 4096;
// Held as a 64-bit value so that numbers from a line can be range-checked before they are cast to
// a 32-bit pid; casting first would wrap 4294967297 to pid 1.
constexpr std::int64_t kMaxPid = std::numeric_limits<std::uint32_t>::max();

// Keeps "not reported" apart from zero: a missing value is stored as NULL, which SUM in
// update_process_bytes skips.
void bind_optional_int(core::SqliteStatement& s, int index, std::optional<std::int64_t> value) {
  if (value)
    s.bind_int64(index, *value);
  else
    s.bind_null(index);
}

// A missing, non-integer or out-of-range port becomes 0, so 65536 gives 0 rather than wrapping.
// The flow key and the stored columns both use this function and so agree.
std::uint16_t port_of(const json& line, std::string_view key) {
  const auto value = json_u64(line, key);
  if (!value || *value < 0 || *value > 65535) return 0;
  return static_cast<std::uint16_t>(*value);
}

// The key joins protocol, local port, remote address and remote port, the order in which
// hand_over_flows splits it again at the bars. The local address is not part of it. Every flow
// line must spell these members as its flow_open did, or the entry is not found.
std::string line_flow_key(const json& line) {
  return flow_key_text(json_str(line, "proto"), port_of(line, "lport"), json_str(line, "rip"),
                       port_of(line, "rport"));
}

// Elements that are not strings are left out, so positions can shift: ["a", 1, "b"] gives a, b. A
// missing member or one that is not an array gives an empty list.
std::vector<std::string> string_elements(const json& line, std::string_view key) {
  std::vector<std::string> out;
  if (!line.is_object()) return out;
  const auto it = line.find(key);
  if (it == line.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// Absent and empty stay distinct here, unlike in json_str: no "host" member gives none and is
// stored as NULL, while "host": "" gives an empty text.
std::optional<std::string> optional_str(const json& line, std::string_view key) {
  if (!line.is_object()) return std::nullopt;
  const auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The file name is cut to its first 16 bytes; the uncut path is kept separately in the process
// entry.
std::string short_name_of(std::string_view exe) {
  std::string tail(file_name_of(exe));
  if (tail.size() > 16) tail.resize(16);
  return tail;
}

// A terminal without a label gives a blank one, so the row is still written, only without session
// and terminal names.
TerminalLabel label_of(const LabelTable& labels, std::uint32_t id) {
  const auto it = labels.find(id);
  return it == labels.end() ? TerminalLabel{} : it->second;
}

// Who a security or file row is about: the recorded process, else the terminal its parent
// belongs to, else nobody the application knows.
struct Actor {
  // Set only when the process itself is in the live table; an actor found through its parent's
  // terminal has a pty_id but no proc_id.
  std::optional<std::int64_t> proc_id;
  std::string process;
  std::optional<std::int64_t> pty_id;
  std::optional<std::string> window, session, terminal;
  bool sandbox = false;
  // Decides the scope column of a security row, and whether a file line is stored or deferred.
  bool known = false;
};

// The live entry wins because it carries the row id and the labels recorded with the process.
// Without one, the name comes from the line's own "exe" and the terminal from the parent lookup.
// If that fails too, the name is still filled in and known stays false.
Actor actor_of(const AuditCollector& c, const json& line, std::uint32_t pid,
               const std::vector<TerminalChild>& terminals, const LabelTable& labels) {
  Actor a;
  if (const auto it = c.live_processes.find(pid); it != c.live_processes.end()) {
    const auto& p = it->second;
    a.proc_id = p.row_id;
    a.process = p.name;
    a.pty_id = p.pty_id;
    a.window = p.window;
    a.session = p.session;
    a.terminal = p.terminal;
    a.sandbox = p.sandbox;
    a.known = true;
    return a;
  }
  const std::string exe = json_str(line, "exe");
  a.process = process_display_name(exe, file_name_of(exe));
  if (const auto found = lookup_parent_pids(c, line, terminals)) {
    const auto label = label_of(labels, found->first);
    a.pty_id = found->first;
    a.window = found->second;
    a.session = label.session;
    a.terminal = label.terminal;
    a.sandbox = label.sandbox;
    a.known = true;
  }
  return a;
}

// The totals are summed afresh from the connection rows instead of being added to, so repeated
// updates of one flow never count twice: flows now at 100 and 250 bytes give 350, whatever they
// held before. Only precise rows count, and SUM yields NULL when none of them has a value.
void update_process_bytes(core::SqliteDb& db, std::int64_t proc_row) {
  run_statement(
      db,
      "UPDATE processes SET bytes_in = (SELECT SUM(bytes_in) FROM connections WHERE proc_id = ?1 "
      "AND precise = 1), bytes_out = (SELECT SUM(bytes_out) FROM connections WHERE proc_id = ?1 "
      "AND precise = 1) WHERE id = ?1",
      [&](auto& s) { s.bind_int64(1, proc_row); });
}

// Finds the owner, then a row the default collector may already have written for this connection,
// and inserts a new row only if there is none. Either way the flow entry ends up naming the row
// that later lines update.
bool apply_flow_open(AuditCollector& c, core::SqliteDb& db, const json& line, std::uint32_t pid,
                     std::int64_t ts, std::int64_t now) {
  const std::string key = line_flow_key(line);
  const auto existing = c.precise_flows.find({pid, key});
  // A second open for a flow still in progress is a repeat and changes nothing. After a close the
  // same ports may be used again, so the open goes on and replaces the lingering entry.
  if (existing != c.precise_flows.end() && !existing->second.closed) return false;
  // A connection reported after its process's end still belongs to it.
  const LiveProcess* owner = nullptr;
  bool owner_ended = false;
  std::optional<std::int64_t> taken_row;
  if (const auto live = c.live_processes.find(pid); live != c.live_processes.end()) {
    owner = &live->second;
  } else if (EndedProcess* ended = ended_process(c, pid, std::nullopt, now)) {
    owner = &ended->process;
    owner_ended = true;
    // The row is taken out of the ended process's list so that it can be claimed only once; a
    // later connection with the same ports must not be merged into it.
    if (const auto row = ended->connection_rows.find(key); row != ended->connection_rows.end()) {
      taken_row = row->second;
      ended->connection_rows.erase(row);
    }
  } else {
    // The process line may still be on its way, so the open waits for a later try instead of
    // creating a connection without an owner.
    defer_helper_event(c, line, now);
    return false;
  }
  const LiveProcess& proc = *owner;
  const auto host = optional_str(line, "host");
  const std::optional<std::string> host_source =
      host ? std::optional<std::string>(json_str(line, "host_src")) : std::nullopt;
  const std::string direction = json_str(line, "dir") == "in" ? "in" : "out";
  const std::string rip = json_str(line, "rip");

  std::int64_t row_id = 0;
  // The key includes the process's start time, so a connection of an earlier process with the same
  // pid does not match. Removing the entry moves the row over to precise_flows; hand_over_flows
  // puts open flows back when the stream ends.
  if (const auto taken = c.live_connections.find(ConnectionKey{proc.start_us, pid, key});
      taken != c.live_connections.end()) {
    taken_row = taken->second.row_id;
    c.live_connections.erase(taken);
  }
  if (!taken_row) {
    // The default collector may have closed its row already (the socket gone, the program
    // ended between two of its passes): the helper's report is that same connection.
    auto found = db.prepare_cached(
        "SELECT id FROM connections WHERE proc_id = ?1 AND precise = 0 AND proto = ?2 AND "
        "local_port = ?3 AND remote_ip = ?4 AND remote_port = ?5 ORDER BY id DESC LIMIT 1");
    // The search is limited to rows with precise = 0, so a row already claimed by an earlier flow
    // is not reused. If the statement cannot be prepared, taken_row stays empty and a new row is
    // inserted.
    if (found) {
      found->bind_int64(1, proc.row_id);
      found->bind_text(2, json_str(line, "proto"));
      found->bind_int64(3, port_of(line, "lport"));
      found->bind_text(4, json_str(line, "rip"));
      found->bind_int64(5, port_of(line, "rport"));
      if (found->step().value_or(false)) taken_row = found->column_int64(0);
      // The cached statement is reset as soon as the id is read, so that it does not stay active
      // through the writes that follow.
      found->reset();
    }
  }
  // The claimed row keeps its id and owner. Its first_seen can only move earlier: 900 stored and
  // 850 reported gives 850. COALESCE keeps a host found before when this line brings none.
  if (taken_row) {
    row_id = *taken_row;
    run_statement(
        db,
        "UPDATE connections SET precise = 1, first_seen = MIN(first_seen, ?1), host = COALESCE(?2, "
        "host), host_source = COALESCE(?3, host_source) WHERE id = ?4",
        [&](auto& s) {
          s.bind_int64(1, ts);
          s.bind_optional_text(2, host);
          s.bind_optional_text(3, host_source);
          s.bind_int64(4, row_id);
        });
  } else {
    const bool inserted = run_statement(
        db,
        "INSERT INTO connections(proc_id, pid, process, pty_id, window, session, terminal, "
        "sandbox, "
        "proto, family, local_ip, local_port, remote_ip, remote_port, direction, state, host, "
        "host_source, first_seen, last_seen, precise) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,'OPEN',?16,?17,?18,?18,1)",
        [&](auto& s) {
          // Fills the owner parameters 1 to 8, so the binds below must start at 9.
          bind_connection_owner(s, proc, pid);
          s.bind_text(9, json_str(line, "proto"));
          // A "fam" of 6 is stored as 30, and any other or missing value as 2. LiveConnection in
          // hand_over_flows uses 4 and 6 instead, so the two numberings must not be mixed.
          s.bind_int64(10, json_u64(line, "fam") == 6 ? 30 : 2);
          s.bind_text(11, json_str(line, "lip"));
          s.bind_int64(12, port_of(line, "lport"));
          s.bind_text(13, rip);
          s.bind_int64(14, port_of(line, "rport"));
          s.bind_text(15, direction);
          s.bind_optional_text(16, host);
          s.bind_optional_text(17, host_source);
          // Parameter 18 is used twice in the statement, so a new row starts with first_seen equal
          // to last_seen.
          s.bind_int64(18, ts);
        });
    // Without a row no flow entry is made, so byte, close and sni lines for this flow are deferred
    // instead of updating some other row.
    if (!inserted) return false;
    // Must be read before any other INSERT on this connection, which would replace the value.
    row_id = db.last_insert_rowid();
    // Only a newly inserted row without a host asks for a name. Text that does not parse as an
    // address sends no request, and the row stays without one.
    if (!host && c.host_requests) {
      if (auto address = platform::parse_ip_address(rip)) {
        c.host_requests->send(HostRequest{proc.hosts, *address, row_id});
      }
    }
  }
  // Claimed rows are noted as well as inserted ones: after a failed commit the flow entry has to
  // go in both cases. The row id lets the cleanup tell this entry from a newer one under the same
  // key.
  if (c.helper_batch) c.helper_batch->flows.push_back({{pid, key}, row_id});
  // A flow of a live process has no expiry until it closes. If the owner has already ended, the
  // entry gets one at once: a batch time of 100000 gives 115000, which leaves time for late byte
  // and close lines.
  c.precise_flows[{pid, key}] =
      PreciseFlow{row_id, proc.row_id, false,
                  owner_ended ? std::optional(now + kFlowLingerMs) : std::nullopt, rip};
  return true;
}

// Handles the three line types that need an existing flow entry. Closed entries count too while
// they linger, so a late sni or byte line still reaches its row.
bool apply_flow_update(AuditCollector& c, core::SqliteDb& db, const json& line,
                       std::string_view type, std::uint32_t pid, std::int64_t ts,
                       std::int64_t now) {
  const auto found = c.precise_flows.find({pid, line_flow_key(line)});
  if (found == c.precise_flows.end()) {
    // These lines may overtake their flow_open; the pending list gives them another try after it
    // has been applied.
    defer_helper_event(c, line, now);
    return false;
  }
  PreciseFlow& flow = found->second;
  // This name replaces whatever host was there, and the 'sni' source it writes is what stops
  // apply_dns from changing the host later.
  if (type == "sni") {
    run_statement(db, "UPDATE connections SET host = ?1, host_source = 'sni' WHERE id = ?2",
                  [&](auto& s) {
                    s.bind_text(1, json_str(line, "name"));
                    s.bind_int64(2, flow.row_id);
                  });
    return true;
  }
  const auto in = json_u64(line, "in");
  const auto out = json_u64(line, "out");
  if (type == "flow_bytes") {
    // The counts are written as totals, not added to the stored ones, and a missing count stores
    // NULL. MAX keeps last_seen from moving back when lines arrive out of order: 500 stored and
    // 480 reported stays 500.
    run_statement(
        db,
        "UPDATE connections SET bytes_in = ?1, bytes_out = ?2, last_seen = MAX(COALESCE(last_seen, "
        "0), ?3) WHERE id = ?4",
        [&](auto& s) {
          bind_optional_int(s, 1, in);
          bind_optional_int(s, 2, out);
          s.bind_int64(3, ts);
          s.bind_int64(4, flow.row_id);
        });
  } else {
    const std::string why = json_str(line, "why");
    // A missing or unfamiliar reason falls through to CLOSED.
    const std::string state = why == "idle" ? "IDLE" : why == "rst" ? "RESET" : "CLOSED";
    run_statement(
        db,
        "UPDATE connections SET bytes_in = ?1, bytes_out = ?2, closed = ?3, last_seen = ?3, state "
        "= ?4 WHERE id = ?5",
        [&](auto& s) {
          bind_optional_int(s, 1, in);
          bind_optional_int(s, 2, out);
          s.bind_int64(3, ts);
          s.bind_text(4, state);
          s.bind_int64(5, flow.row_id);
        });
    // The entry is marked rather than removed, so that late lines still find the row while a new
    // flow_open may replace it. hand_over_flows skips closed entries.
    flow.closed = true;
    // An expiry set earlier, such as for an owner that had already ended, is kept; the close does
    // not extend it.
    if (!flow.expiry_ms) flow.expiry_ms = now + kFlowLingerMs;
  }
  // Runs after the connection row is written, because the process totals are read back from those
  // rows.
  update_process_bytes(db, flow.proc_row_id);
  return true;
}

// Gives the answered name to the process's flows whose remote address is among the answer's
// addresses. Addresses are compared as text, so both lines must spell them alike.
bool apply_dns(AuditCollector& c, core::SqliteDb& db, const json& line, std::uint32_t pid,
               std::int64_t now) {
  const auto addrs = string_elements(line, "addrs");
  const std::string name = json_str(line, "name");
  bool changed = false;
  // The table is ordered by pid and then by flow key, so a pid's flows lie next to each other. The
  // walk starts at the first of them and ends at the next pid, without looking at other processes'
  // flows.
  for (auto it = c.precise_flows.lower_bound({pid, std::string()});
       it != c.precise_flows.end() && it->first.first == pid; ++it) {
    if (std::find(addrs.begin(), addrs.end(), it->second.remote_ip) == addrs.end()) continue;
    auto statement = db.prepare_cached(
        "UPDATE connections SET host = ?1, host_source = 'dns' WHERE id = ?2 AND "
        "COALESCE(host_source, '') <> 'sni'");
    if (!statement) continue;
    statement->bind_text(1, name);
    statement->bind_int64(2, it->second.row_id);
    // No row is changed when the host came from sni, so the line then does not count as a change.
    if (statement->run() && db.changes() > 0) changed = true;
  }
  // Waits only when the process is neither live nor found among the ended ones. Flows matched
  // above have been updated by then; a retry writes the same name again, which does no harm.
  if (!c.live_processes.contains(pid) && !ended_process(c, pid, std::nullopt, now)) {
    defer_helper_event(c, line, now);
  }
  return changed;
}

// Three outcomes are possible: the pid's live entry is the same process and its row is updated,
// the process has already ended and its row is completed, or a new process is recorded if its
// parent leads to a terminal. "start" is in milliseconds, while start_us is in microseconds.
bool apply_process(AuditCollector& c, core::SqliteDb& db, const json& line, bool is_exec,
                   std::uint32_t pid, std::int64_t ts, const std::vector<TerminalChild>& terminals,
                   const LabelTable& labels, std::int64_t now) {
  const auto start = json_u64(line, "start");
  const std::string exe = json_str(line, "exe");
  const auto argv = string_elements(line, "argv");
  const auto cwd = optional_str(line, "cwd");
  const std::string short_name = short_name_of(exe);

  if (auto it = c.live_processes.find(pid); it != c.live_processes.end()) {
    LiveProcess& entry = it->second;
    // Without a start time the line is taken to mean the recorded process. When the times differ,
    // the old process is ended first and control falls through to the code that records a new one
    // under the same pid.
    if (start && !same_process_start(*start, entry.start_us / 1000)) {
      // The pid was reused: the recorded process ended unseen.
      end_live_process(c, db, pid, ts, ProcessEnd::kUnseen, std::nullopt, now);
    } else {
      entry.precise = true;
      entry.last_precise_ms = now;
      // A fork line says nothing new about a process already recorded, so its program and command
      // line are left alone.
      if (!is_exec) {
        run_statement(db, "UPDATE processes SET precise = 1 WHERE id = ?1",
                      [&](auto& s) { s.bind_int64(1, entry.row_id); });
        return true;
      }
      // An exec keeps the pid and the process, so the new program goes into the existing row and
      // no second row is made.
      record_process_program(db, entry, exe, short_name, argv, cwd, ts, true);
      return true;
    }
  } else if (EndedProcess* ended = ended_process(c, pid, start, now)) {
    // Recorded and ended already (the default collector saw it go first): the same row.
    if (is_exec) record_process_program(db, ended->process, exe, short_name, argv, cwd, ts, true);
    // For an ended process a fork line adds nothing, so only an exec counts as a change.
    return is_exec;
  }

  const auto found = lookup_parent_pids(c, line, terminals);
  // A process whose parent leads to no terminal is ignored and not deferred.
  if (!found) return false;
  const auto label = label_of(labels, found->first);
  const auto ppid_value = json_u64(line, "ppid").value_or(0);
  LiveProcess entry;
  entry.pid = pid;
  entry.window = found->second;
  entry.exe = exe;
  entry.comm = short_name;
  entry.name = process_display_name(exe, short_name);
  // A forked child runs its parent's program until it calls exec, so it takes over the command
  // line and hosts of its parent if that is live. An exec has its own argv, and the command text
  // is redacted before it is stored.
  if (is_exec) {
    entry.cmdline = redacted_command_text(argv);
    entry.hosts = hosts_from_command_line(argv);
  } else if (ppid_value > 0 && ppid_value <= kMaxPid) {
    if (const auto parent = c.live_processes.find(static_cast<std::uint32_t>(ppid_value));
        parent != c.live_processes.end()) {
      entry.cmdline = parent->second.cmdline;
      entry.hosts = parent->second.hosts;
    }
  }
  entry.session = label.session;
  entry.terminal = label.terminal;
  entry.sandbox = label.sandbox;
  entry.pty_id = found->first;
  // Without a start time the line's own time stands in. 5000 ms becomes a start_us of 5000000,
  // which the check above divides by 1000 again to compare with later lines.
  const std::int64_t started = start.value_or(ts);
  entry.start_us = started * 1000;
  entry.last_precise_ms = now;
  entry.precise = true;
  // The entry is moved into the call, so from here on only the returned pointer may be used; null
  // means that nothing was added.
  const LiveProcess* added = insert_process_row(
      c, db, std::move(entry),
      NewProcessRow{
          ppid_value > 0 && ppid_value <= kMaxPid ? static_cast<std::uint32_t>(ppid_value) : 0u,
          cwd, false, true, ts});
  if (!added) return false;
  if (c.helper_batch) c.helper_batch->processes.push_back({pid, added->row_id});
  return true;
}

// The live process is tried first. Otherwise the start time, if given, helps pick the ended
// process the status belongs to. An exit matching neither is ignored, not deferred.
bool apply_exit(AuditCollector& c, core::SqliteDb& db, const json& line, std::uint32_t pid,
                std::int64_t ts, std::int64_t now) {
  std::optional<std::int64_t> status = json_u64(line, "code");
  if (!status) {
    // Death by a signal is stored as a negative status, so signal 9 gives -9 and cannot be
    // mistaken for exit code 9. A reported code takes precedence, and with neither member the
    // status stays empty.
    if (const auto signal = json_u64(line, "signal")) status = -*signal;
  }
  if (c.live_processes.contains(pid)) {
    end_live_process(c, db, pid, ts, ProcessEnd::kExitReported, status, now);
    return true;
  }
  // Its row was closed when the default collector saw it go: the status still belongs there.
  if (EndedProcess* ended = ended_process(c, pid, json_u64(line, "start"), now)) {
    record_late_exit(db, *ended, ts, status);
    return true;
  }
  return false;
}

}  // namespace

// Negative integers are returned as they are, so callers must check the range themselves.
// Fractional numbers and numeric strings give none.
std::optional<std::int64_t> json_u64(const json& line, std::string_view key) {
  if (!line.is_object()) return std::nullopt;
  const auto it = line.find(key);
  if (it == line.end()) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values, and a value above the
  // signed maximum would come out of the conversion below as a negative number.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// A missing member, one of another type and an empty string all look alike here; use optional_str
// where the difference matters.
std::string json_str(const json& line, std::string_view key) {
  return optional_str(line, key).value_or(std::string());
}

// The time given here is the current batch's. When a waiting line is deferred again,
// apply_helper_batch sees the list grow and puts the first time back on the last entry, so a
// handler must defer a line at most once per try.
void defer_helper_event(AuditCollector& collector, const json& line, std::int64_t now_ms) {
  if (collector.pending_helper_events.size() >= kMaxPending) return;
  collector.pending_helper_events.push_back({line, now_ms});
}

std::optional<std::pair<std::uint32_t, std::string>> lookup_parent_pids(
    const AuditCollector& collector, const json& line,
    const std::vector<TerminalChild>& terminals) {
  // The current parent is tried before the one at creation. The second helps when the original
  // parent has gone and the process has been handed to another.
  for (const std::string_view key : {"ppid", "oppid"}) {
    const auto value = json_u64(line, key);
    // Pids 0 and 1 are passed over: pid 1 adopts orphaned processes on Unix and says nothing about
    // which terminal one came from.
    if (!value || *value < 2 || *value > kMaxPid) continue;
    const auto parent = static_cast<std::uint32_t>(*value);
    if (const auto it = collector.live_processes.find(parent);
        it != collector.live_processes.end()) {
      return std::pair{it->second.pty_id, it->second.window};
    }
    // A terminal's own child process may have no live entry, so its pid is compared directly.
    for (const auto& term : terminals) {
      if (term.pid == parent) return std::pair{term.id, term.window};
    }
  }
  return std::nullopt;
}

// Unlike file lines, a security line is stored even when no terminal is found for it, and is never
// deferred.
bool insert_security_event(AuditCollector& collector, core::SqliteDb& db, const json& line,
                           std::uint32_t pid, std::int64_t ts,
                           const std::vector<TerminalChild>& terminals, const LabelTable& labels,
                           std::uint32_t own_uid) {
  const std::string ev = json_str(line, "ev");
  if (ev.empty()) return false;
  const std::string exe = json_str(line, "exe");
  json detail = line.contains("detail") ? line["detail"] : json();
  const json target = line.contains("target") ? line["target"] : json();
  // Classification comes before the redaction below, so it works on the command as reported.
  const SecurityClass sc = classify_security_event(ev, detail, exe, target, own_uid);
  // sudo reports the command whole; the stored detail must not keep a password either.
  if (ev == "sudo" && detail.is_object()) {
    if (const auto it = detail.find("command"); it != detail.end() && it->is_string()) {
      *it = redact_sudo_command(it->get<std::string>());
    }
  }
  const Actor a = actor_of(collector, line, pid, terminals, labels);
  return run_statement(
      db,
      "INSERT INTO security(ts, event, category, severity, summary, proc_id, pid, process, "
      "exe, pty_id, window, session, terminal, sandbox, scope, detail) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
      [&](auto& s) {
        s.bind_int64(1, ts);
        s.bind_text(2, ev);
        s.bind_text(3, sc.category);
        s.bind_text(4, sc.severity);
        s.bind_text(5, sc.summary);
        bind_optional_int(s, 6, a.proc_id);
        s.bind_int64(7, pid);
        s.bind_text(8, a.process);
        s.bind_text(9, exe);
        bind_optional_int(s, 10, a.pty_id);
        s.bind_optional_text(11, a.window);
        s.bind_optional_text(12, a.session);
        s.bind_optional_text(13, a.terminal);
        s.bind_int64(14, a.sandbox ? 1 : 0);
        // The scope separates rows tied to a recorded process or a terminal from those of the rest
        // of the machine.
        s.bind_text(15, a.known ? "ombrel" : "system");
        // The replace handler matters: by default dump throws on invalid UTF-8, and here such
        // bytes become the replacement character. A line without "detail" stores the text null.
        s.bind_text(16, detail.dump(-1, ' ', false, json::error_handler_t::replace));
      });
}

// The policy check comes before the actor lookup, so a line that would not be kept never takes up
// a place in the pending list.
bool insert_file_event(AuditCollector& collector, core::SqliteDb& db, const json& line,
                       std::uint32_t pid, std::int64_t ts,
                       const std::vector<TerminalChild>& terminals, const LabelTable& labels,
                       std::int64_t now_ms, std::string_view home, std::string_view data) {
  const std::string kind = json_str(line, "kind");
  const std::string path = json_str(line, "path");
  if (kind.empty() || path.empty()) return false;
  const auto path2 = optional_str(line, "path2");
  auto reason = sensitive_reason(path, home, data);
  // A second path, as in a rename, can make the event sensitive too; it is only looked at when the
  // first gives no reason.
  if (!reason && path2) reason = sensitive_reason(*path2, home, data);
  if (!file_event_kept(collector.file_read_policy, kind, reason.has_value())) return false;
  const Actor a = actor_of(collector, line, pid, terminals, labels);
  if (!a.known) {
    // The process or its parent may be reported shortly after. A retry runs this whole function
    // again, including the policy check.
    defer_helper_event(collector, line, now_ms);
    return false;
  }
  return run_statement(
      db,
      "INSERT INTO files(ts, proc_id, pid, process, exe, pty_id, window, session, terminal, "
      "sandbox, kind, path, path2, sensitive) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
      [&](auto& s) {
        s.bind_int64(1, ts);
        bind_optional_int(s, 2, a.proc_id);
        s.bind_int64(3, pid);
        s.bind_text(4, a.process);
        s.bind_text(5, json_str(line, "exe"));
        bind_optional_int(s, 6, a.pty_id);
        s.bind_optional_text(7, a.window);
        s.bind_optional_text(8, a.session);
        s.bind_optional_text(9, a.terminal);
        s.bind_int64(10, a.sandbox ? 1 : 0);
        s.bind_text(11, kind);
        s.bind_text(12, path);
        s.bind_optional_text(13, path2);
        s.bind_optional_text(14, reason);
      });
}

// A false result covers malformed, ignored and deferred lines alike, so callers cannot read it as
// an error.
bool apply_helper_event(AuditCollector& collector, core::SqliteDb& db, const json& line,
                        const std::vector<TerminalChild>& terminals, const LabelTable& labels,
                        const HelperEventContext& context) {
  const auto pid_value = json_u64(line, "pid");
  // Checked in 64 bits before the cast: 0, negative numbers and anything above 4294967295 are
  // refused, so the handlers can use pid as a table key.
  if (!pid_value || *pid_value <= 0 || *pid_value > kMaxPid) return false;
  const auto pid = static_cast<std::uint32_t>(*pid_value);
  // A line without a time takes the batch's. Event times go into the rows, while lingering and
  // deferral are counted from context.now_ms.
  const std::int64_t ts = json_u64(line, "ts").value_or(context.now_ms);
  const std::string t = json_str(line, "t");
  if (t == "sec") {
    return insert_security_event(collector, db, line, pid, ts, terminals, labels, context.own_uid);
  }
  if (t == "file") {
    return insert_file_event(collector, db, line, pid, ts, terminals, labels, context.now_ms,
                             context.home, context.data);
  }
  if (t == "flow_open") return apply_flow_open(collector, db, line, pid, ts, context.now_ms);
  if (t == "flow_bytes" || t == "flow_close" || t == "sni") {
    return apply_flow_update(collector, db, line, t, pid, ts, context.now_ms);
  }
  if (t == "dns") return apply_dns(collector, db, line, pid, context.now_ms);
  if (t == "exec" || t == "fork") {
    return apply_process(collector, db, line, t == "exec", pid, ts, terminals, labels,
                         context.now_ms);
  }
  if (t == "exit") return apply_exit(collector, db, line, pid, ts, context.now_ms);
  // Types not known here are ignored, so a helper that sends additional ones does no harm.
  return false;
}

}  // namespace ot::audit
