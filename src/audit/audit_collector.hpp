// The collectors' shared working tables (`AuditCollector`) and the default collector's pass:
// which processes run in the terminals and which internet sockets they hold, written to
// audit.db. One mutex guards the tables for a whole pass or batch; the `audit-monitor` thread
// runs the passes, the precise collector takes the same lock for its batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_feeds.hpp"
#include "audit/audit_state.hpp"
#include "platform/proc_sockets.hpp"

namespace ot::audit {

// A terminal whose child process is known: its id, window label and child pid.
struct TerminalChild {
  std::uint32_t id = 0;
  std::string window;
  std::uint32_t pid = 0;
};

// What a pass reads of a process besides its path, arguments and folder.
struct CollectorFacts {
  std::string comm;
  std::int64_t start_us = 0;
  std::uint32_t ppid = 0;
  std::size_t open_files = 0;
  bool zombie = false;
};

// Where the pass reads processes from, and the wake-up on their exits. The system's reads /proc;
// tests give a table of their own.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  virtual std::optional<CollectorFacts> facts(std::uint32_t pid) = 0;
  virtual std::string executable(std::uint32_t pid) = 0;  // empty when unknown
  virtual std::vector<std::string> arguments(std::uint32_t pid) = 0;
  virtual std::optional<std::string> folder(std::uint32_t pid) = 0;
  virtual std::vector<std::uint32_t> children(std::uint32_t pid) = 0;
  virtual std::vector<platform::SocketFacts> sockets(std::uint32_t pid) = 0;
  // Called at the start of every pass: facts cached for one pass are read anew.
  virtual void pass_started() {}
  // Holds descriptors on a recorded process (its exit wake-up, its /proc files) until unwatch;
  // without them it is read afresh on every pass.
  virtual void watch(std::uint32_t) {}
  virtual void unwatch(std::uint32_t) {}
  // Waits at most period; true when a watched process changed.
  virtual bool wait(std::chrono::milliseconds period) = 0;
};

std::unique_ptr<ProcessSource> system_process_source();

struct LiveProcess {
  std::uint32_t pid = 0;
  std::string window;
  std::string exe;
  std::string comm;
  std::string name;
  std::vector<std::string> hosts;
  std::string cmdline;
  std::optional<std::string> session, terminal;
  bool sandbox = false;
  std::int64_t row_id = 0;
  std::int64_t start_us = 0;
  std::int64_t last_written_ms = 0;
  std::int64_t last_precise_ms = 0;
  std::uint32_t pty_id = 0;
  bool precise = false;  // the precise collector has reported it
  bool held = false;     // the source holds descriptors on it: its terminal was open
};

// A process whose row is closed, kept a while for what is reported of it late.
struct EndedProcess {
  LiveProcess process;
  std::int64_t until_ms = 0;
  bool status_known = false;
  // The default collector's rows of its sockets when it ended, by flow key: the helper's late
  // report of one of them takes that row over.
  std::map<std::string, std::int64_t> connection_rows;
};

struct ConnectionKey {
  std::int64_t start_us = 0;
  std::uint32_t pid = 0;
  std::string flow;
  auto operator<=>(const ConnectionKey&) const = default;
};

struct LiveConnection {
  std::string proto, state;
  int family = 4;
  std::uint16_t local_port = 0, remote_port = 0;
  std::string local_ip, remote_ip;
  std::string written_state;
  std::int64_t row_id = 0;
  std::int64_t last_written_ms = 0;
};

struct PreciseFlow {
  std::int64_t row_id = 0;
  std::int64_t proc_row_id = 0;
  bool closed = false;
  std::optional<std::int64_t> expiry_ms;  // set 15 s after its close or its process's exit
  std::string remote_ip;                  // as the helper sent it, matched against DNS answers
};

struct HelperBatchJournal;

// A helper event line kept back until a later line makes its process or flow known.
struct PendingHelperEvent {
  nlohmann::json line;
  std::int64_t since_ms = 0;
};

class AuditCollector {
 public:
  AuditCollector(const Audit& audit, const AuditFeeds& feeds);
  AuditCollector(const AuditCollector&) = delete;
  AuditCollector& operator=(const AuditCollector&) = delete;

  // Held for a whole pass or batch; before the label table and the connection.
  std::mutex mutex;

  // Everything below is read and written only while mutex is held.
  std::shared_ptr<HostRequestQueue> host_requests;
  std::vector<PendingHelperEvent> pending_helper_events;
  std::string file_read_policy = "sensitive";
  std::shared_ptr<Guarded<core::SqliteDb>> connection;
  std::shared_ptr<Guarded<LabelTable>> labels;
  std::shared_ptr<std::atomic<std::uint64_t>> revision;
  std::map<std::uint32_t, LiveProcess> live_processes;
  // By pid, with their expiries in the order they were set (process_rows.hpp).
  std::map<std::uint32_t, EndedProcess> ended_processes;
  std::deque<std::pair<std::int64_t, std::uint32_t>> ended_order;
  std::map<ConnectionKey, LiveConnection> live_connections;
  std::map<std::pair<std::uint32_t, std::string>, PreciseFlow> precise_flows;
  std::shared_ptr<ByteKick> byte_kick;
  std::shared_ptr<SocketPids> socket_pids;
  bool helper_events_live = false;
  // Set while a helper batch is applied: what it adds to the tables above.
  HelperBatchJournal* helper_batch = nullptr;
  // When the flows were last swept for ended lingers, and when the next one can end.
  std::int64_t flows_swept_ms = 0;
  std::int64_t flows_sweep_due_ms = 0;
};

// "proto|local port|remote address|remote port".
std::string flow_key_text(std::string_view proto, std::uint16_t local_port,
                          std::string_view remote_ip, std::uint16_t remote_port);

// The executable's file name when it has one, else the kernel's short name.
std::string process_display_name(std::string_view exe, std::string_view comm);

// One pass; the caller holds collector.mutex.
void collect_tick(AuditCollector& collector, ProcessSource& source,
                  const std::vector<TerminalChild>& terminals, std::int64_t now_ms);

// The `audit-monitor` thread's body: passes every 250 ms, every 15 ms for 300 ms after a watched
// process changed. Returns only when keep_going() turns false (benchmarks).
void audit_monitor_thread(
    std::function<std::vector<TerminalChild>()> terminals,
    std::shared_ptr<AuditCollector> collector, std::unique_ptr<ProcessSource> source,
    const std::function<bool()>& keep_going = [] { return true; });

}  // namespace ot::audit
