// A pass is one transaction. Unchanged processes and sockets cost nothing but a last_seen
// refresh every 2 s, so a quiet terminal stays cheap; statement failures are skipped one by
// one and only a failed INSERT keeps a process or socket out of the live tables.
#include "audit/audit_collector.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "audit/collector_rows.hpp"
#include "audit/host_names.hpp"
#include "audit/process_rows.hpp"
#include "audit/redact.hpp"
#include "core/clock.hpp"
#include "platform/net_address.hpp"

namespace ot::audit {
namespace {

constexpr std::size_t kMaxTreePids = 4096;
constexpr std::size_t kMaxChildren = 2048;
constexpr std::int64_t kRefreshMs = 2000;
constexpr std::int64_t kPreciseGraceMs = 5000;

struct Claim {
  std::uint32_t pid = 0;
  std::size_t terminal = 0;
  bool is_shell = false;
};

bool is_unspecified(std::string_view ip) {
  return ip == "0.0.0.0" || ip == "::";
}

std::vector<Claim> claim_trees(ProcessSource& source, const std::vector<TerminalChild>& terms) {
  std::vector<Claim> claims;
  std::unordered_set<std::uint32_t> claimed;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    std::vector<std::uint32_t> stack{terms[t].pid};
    std::unordered_set<std::uint32_t> visited;
    while (!stack.empty()) {
      const std::uint32_t pid = stack.back();
      stack.pop_back();
      if (visited.contains(pid) || visited.size() >= kMaxTreePids) continue;
      visited.insert(pid);
      if (claimed.insert(pid).second) claims.push_back({pid, t, pid == terms[t].pid});
      auto children = source.children(pid);
      if (children.size() > kMaxChildren) children.resize(kMaxChildren);
      for (const auto child : children) {
        if (child > 0) stack.push_back(child);
      }
    }
  }
  return claims;
}

}  // namespace

AuditCollector::AuditCollector(const Audit& audit, const AuditFeeds& feeds)
    : host_requests(feeds.host_requests),
      connection(audit.connection()),
      labels(audit.labels()),
      revision(audit.revision()),
      byte_kick(feeds.byte_kick),
      socket_pids(feeds.socket_pids) {}

std::string flow_key_text(std::string_view proto, std::uint16_t local_port,
                          std::string_view remote_ip, std::uint16_t remote_port) {
  return fmt::format("{}|{}|{}|{}", proto, local_port, remote_ip, remote_port);
}

std::string process_display_name(std::string_view exe, std::string_view comm) {
  const auto slash = exe.rfind('/');
  const auto tail = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
  return std::string(tail.empty() ? comm : tail);
}

void collect_tick(AuditCollector& c, ProcessSource& source,
                  const std::vector<TerminalChild>& terminals, std::int64_t now) {
  source.pass_started();
  const auto claims = claim_trees(source, terminals);
  // Only a new process takes labels (a reused pid is one): a pass with none copies no table.
  const bool any_new = std::any_of(claims.begin(), claims.end(), [&](const Claim& claim) {
    const auto facts = source.facts(claim.pid);
    if (!facts || facts->zombie) return false;
    const auto live = c.live_processes.find(claim.pid);
    return live == c.live_processes.end() || live->second.start_us != facts->start_us;
  });
  LabelTable labels;
  if (any_new) {
    auto table = c.labels->lock();
    labels = *table;
  }
  bool changed = false;
  bool new_connection = false;
  std::vector<std::uint32_t> socket_pids;
  // What this pass added to the live tables, dropped again when its transaction fails.
  std::vector<std::uint32_t> added_pids;
  std::vector<ConnectionKey> added_connections;
  {
    auto db_access = c.connection->lock();
    core::SqliteDb& db = *db_access;
    if (!run_statement(db, "BEGIN DEFERRED", [](auto&) {})) return;

    // Exits.
    std::unordered_set<std::uint32_t> open_terminals;
    for (const auto& term : terminals) open_terminals.insert(term.id);
    std::vector<std::uint32_t> pids;
    for (const auto& [pid, entry] : c.live_processes) pids.push_back(pid);
    for (const auto pid : pids) {
      auto& entry = c.live_processes.at(pid);
      const auto facts = source.facts(pid);
      if (facts && !facts->zombie &&
          same_process_start(facts->start_us / 1000, entry.start_us / 1000)) {
        // A job its closed terminal left behind is still followed until it ends, but read afresh
        // each pass: held descriptors for every such job would pile up for as long as they run.
        if (entry.held && !open_terminals.contains(entry.pty_id)) {
          source.unwatch(pid);
          entry.held = false;
        }
        continue;
      }
      if (!facts && entry.precise && c.helper_events_live &&
          now - entry.last_precise_ms < kPreciseGraceMs) {
        continue;
      }
      end_live_process(c, db, pid, now, ProcessEnd::kSeenGone, std::nullopt, now);
      source.unwatch(pid);
      changed = true;
    }

    // New and changed processes.
    for (const auto& claim : claims) {
      const auto facts = source.facts(claim.pid);
      if (!facts || facts->zombie) continue;
      const std::string exe = source.executable(claim.pid);
      if (auto it = c.live_processes.find(claim.pid); it != c.live_processes.end()) {
        auto& entry = it->second;
        if (entry.exe == exe && entry.comm == facts->comm) continue;
        const auto args = source.arguments(claim.pid);
        // Caught in the middle of its exec: the new program is named before its arguments
        // can be read. The next pass sees the change again and reads them whole.
        if (args.empty()) continue;
        record_process_program(db, entry, exe, facts->comm, args, source.folder(claim.pid), now,
                               false);
        changed = true;
        continue;
      }
      // Its end was reported already (by the helper) and it only waits to be reaped.
      if (ended_process(c, claim.pid, facts->start_us / 1000, now)) continue;
      const auto& term = terminals[claim.terminal];
      const auto args = source.arguments(claim.pid);
      if (args.empty()) continue;  // mid-exec, as above: recorded by the next pass
      TerminalLabel label;
      if (const auto found = labels.find(term.id); found != labels.end()) label = found->second;
      LiveProcess entry;
      entry.pid = claim.pid;
      entry.window = term.window;
      entry.exe = exe;
      entry.comm = facts->comm;
      entry.name = process_display_name(exe, facts->comm);
      entry.hosts = hosts_from_command_line(args);
      entry.cmdline = redacted_command_text(args);
      entry.session = label.session;
      entry.terminal = label.terminal;
      entry.sandbox = label.sandbox;
      entry.start_us = facts->start_us;
      entry.pty_id = term.id;
      // Watched from here on, so its descriptors are held until it ends or its terminal closes.
      entry.held = true;
      const NewProcessRow row{facts->ppid, source.folder(claim.pid), claim.is_shell, false, now};
      if (!insert_process_row(c, db, std::move(entry), row)) continue;
      source.watch(claim.pid);
      added_pids.push_back(claim.pid);
      changed = true;
    }

    // Sockets.
    std::set<ConnectionKey> seen;
    for (auto& [pid, entry] : c.live_processes) {
      const auto facts = source.facts(pid);
      if (!facts) continue;
      const auto sockets = source.sockets(pid);
      if (!sockets.empty()) socket_pids.push_back(pid);
      std::set<std::uint16_t> listening;
      for (const auto& s : sockets) {
        if (s.proto == "tcp" && s.state == "LISTEN") listening.insert(s.local_port);
      }
      for (const auto& s : sockets) {
        std::string flow = flow_key_text(s.proto, s.local_port, s.remote_ip, s.remote_port);
        if (const auto precise = c.precise_flows.find({pid, flow});
            precise != c.precise_flows.end() && !precise->second.closed) {
          continue;
        }
        ConnectionKey key{entry.start_us, pid, std::move(flow)};
        if (!seen.insert(key).second) continue;
        if (auto known = c.live_connections.find(key); known != c.live_connections.end()) {
          auto& conn = known->second;
          const bool state_changed = s.state != conn.written_state;
          if (state_changed || now - conn.last_written_ms > kRefreshMs) {
            run_statement(db, "UPDATE connections SET state = ?1, last_seen = ?2 WHERE id = ?3",
                          [&](auto& st) {
                            st.bind_text(1, s.state);
                            st.bind_int64(2, now);
                            st.bind_int64(3, conn.row_id);
                          });
            conn.state = s.state;
            conn.written_state = s.state;
            conn.last_written_ms = now;
            if (state_changed) changed = true;
          }
          continue;
        }
        const bool remote = !(s.remote_port == 0 && is_unspecified(s.remote_ip));
        std::string direction;
        if (s.state == "LISTEN" || (s.proto == "udp" && !remote)) {
          direction = "listen";
        } else if (listening.contains(s.local_port)) {
          direction = "in";
        } else {
          direction = "out";
        }
        const bool inserted = run_statement(
            db,
            "INSERT INTO connections(proc_id, pid, process, pty_id, window, session, terminal, "
            "sandbox, proto, family, local_ip, local_port, remote_ip, remote_port, direction, "
            "state, first_seen, last_seen) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?17)",
            [&](auto& st) {
              bind_connection_owner(st, entry, pid);
              st.bind_text(9, s.proto);
              st.bind_int64(10, s.family == 6 ? 6 : 4);
              st.bind_text(11, s.local_ip);
              st.bind_int64(12, s.local_port);
              if (remote) {
                st.bind_text(13, s.remote_ip);
                st.bind_int64(14, s.remote_port);
              } else {
                st.bind_null(13);
                st.bind_null(14);
              }
              st.bind_text(15, direction);
              st.bind_text(16, s.state);
              st.bind_int64(17, now);
            });
        if (!inserted) continue;
        LiveConnection conn{
            s.proto,    s.state,     s.family, s.local_port,           s.remote_port,
            s.local_ip, s.remote_ip, s.state,  db.last_insert_rowid(), now};
        if (remote) {
          if (auto address = platform::parse_ip_address(s.remote_ip)) {
            c.host_requests->send({entry.hosts, *address, conn.row_id});
          }
        }
        added_connections.push_back(key);
        c.live_connections.emplace(std::move(key), std::move(conn));
        changed = true;
        new_connection = true;
      }
      if (now - entry.last_written_ms > kRefreshMs) {
        run_statement(db, "UPDATE processes SET last_seen = ?1 WHERE id = ?2", [&](auto& st) {
          st.bind_int64(1, now);
          st.bind_int64(2, entry.row_id);
        });
        entry.last_written_ms = now;
      }
    }

    // Vanished sockets.
    for (auto it = c.live_connections.begin(); it != c.live_connections.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      run_statement(db, "UPDATE connections SET closed = ?1, last_seen = ?1 WHERE id = ?2",
                    [&](auto& st) {
                      st.bind_int64(1, now);
                      st.bind_int64(2, it->second.row_id);
                    });
      it = c.live_connections.erase(it);
      changed = true;
    }

    if (!run_statement(db, "COMMIT", [](auto&) {})) {
      (void)db.exec("ROLLBACK");
      // Rows that were never stored must not be continued: the next pass records them anew.
      for (const auto& key : added_connections) c.live_connections.erase(key);
      for (const auto pid : added_pids) {
        c.live_processes.erase(pid);
        std::erase_if(c.live_connections,
                      [pid](const auto& item) { return item.first.pid == pid; });
        source.unwatch(pid);
      }
      new_connection = false;
    }
  }
  {
    auto shared = c.socket_pids->lock();
    *shared = std::move(socket_pids);
  }
  if (new_connection) c.byte_kick->kick();
  if (changed) c.revision->fetch_add(1);
}

namespace {
constexpr std::chrono::milliseconds kRestPeriod{250};
constexpr std::chrono::milliseconds kBurstPeriod{15};
constexpr std::chrono::milliseconds kBurstLength{300};
}  // namespace

void audit_monitor_thread(std::function<std::vector<TerminalChild>()> terminals,
                          std::shared_ptr<AuditCollector> collector,
                          std::unique_ptr<ProcessSource> source,
                          const std::function<bool()>& keep_going) {
  using Clock = std::chrono::steady_clock;
  auto burst_until = Clock::now();
  while (keep_going()) {
    const auto list = terminals();
    {
      std::lock_guard lock(collector->mutex);
      collect_tick(*collector, *source, list, static_cast<std::int64_t>(core::now_ms()));
    }
    const auto now = Clock::now();
    if (now >= burst_until) {
      if (source->wait(kRestPeriod)) burst_until = Clock::now() + kBurstLength;
      continue;
    }
    // Within a burst the passes keep their pace: a tree that forks without pause (a build)
    // reports changes far more often than every 15 ms, and a pass for each one would take a
    // whole core. What arrives meanwhile only makes the burst last.
    const auto next = now + kBurstPeriod;
    for (auto at = now; at < next; at = Clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - at);
      if (source->wait(left)) burst_until = Clock::now() + kBurstLength;
    }
  }
}

}  // namespace ot::audit
