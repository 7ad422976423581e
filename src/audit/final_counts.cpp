// Close reports turned into counts. Rows are found through the flow (the remote end has an
// index), never through the report's pid or inode: the kernel's report carries neither.
#include "audit/final_counts.hpp"

#include <algorithm>
#include <chrono>

#include "audit/collector_rows.hpp"
#include "core/clock.hpp"
#include "core/report.hpp"
#include "platform/net_address.hpp"
#include "platform/tcp_close_watch.hpp"

namespace ot::audit {
namespace {

constexpr auto kWakeUp = std::chrono::milliseconds(500);

struct Tracked {
  std::int64_t id = 0;
  std::int64_t proc_id = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  bool precise = false;
};

std::optional<Tracked> newest_row(core::SqliteDb& db, const FinalCount& count,
                                  std::int64_t now_ms) {
  auto s = db.prepare_cached(
      "SELECT id, COALESCE(proc_id, 0), COALESCE(bytes_in, 0), COALESCE(bytes_out, 0), "
      "COALESCE(precise, 0) FROM connections WHERE remote_ip = ?1 AND remote_port = ?2 AND "
      "local_port = ?3 AND proto = 'tcp' AND (closed IS NULL OR closed > ?4) "
      "ORDER BY id DESC LIMIT 1");
  if (!s) return std::nullopt;
  if (!s->bind_text(1, count.remote_ip) || !s->bind_int64(2, count.remote_port) ||
      !s->bind_int64(3, count.local_port) || !s->bind_int64(4, now_ms - kFinalCountWindowMs)) {
    return std::nullopt;
  }
  if (!s->step().value_or(false)) return std::nullopt;
  return Tracked{s->column_int64(0), s->column_int64(1), s->column_int64(2), s->column_int64(3),
                 s->column_int64(4) != 0};
}

}  // namespace

std::int64_t apply_final_counts(core::SqliteDb& db, const std::vector<FinalCount>& counts,
                                std::int64_t now_ms) {
  if (counts.empty() || !db.exec("BEGIN DEFERRED")) return 0;
  std::int64_t changed = 0;
  for (const auto& count : counts) {
    const auto row = newest_row(db, count, now_ms);
    // The precise collector's own counts stand, and an older row of the same flow is another
    // socket's.
    if (!row || row->precise) continue;
    const std::int64_t gain_in = std::max<std::int64_t>(0, count.bytes_in - row->bytes_in);
    const std::int64_t gain_out = std::max<std::int64_t>(0, count.bytes_out - row->bytes_out);
    if (gain_in == 0 && gain_out == 0) continue;
    const bool raised = run_statement(
        db, "UPDATE connections SET bytes_in = ?1, bytes_out = ?2 WHERE id = ?3", [&](auto& s) {
          s.bind_int64(1, row->bytes_in + gain_in);
          s.bind_int64(2, row->bytes_out + gain_out);
          s.bind_int64(3, row->id);
        });
    if (!raised) continue;
    ++changed;
    // The process's count is the sum its sockets had at some sample, each at most what its row
    // holds; adding what the row gains now never counts a byte twice. Its row is found by id,
    // so a process that has just exited (the usual end of a download) still gets it.
    if (run_statement(db,
                      "UPDATE processes SET bytes_in = COALESCE(bytes_in, 0) + ?1, bytes_out = "
                      "COALESCE(bytes_out, 0) + ?2 WHERE id = ?3 AND COALESCE(precise, 0) = 0",
                      [&](auto& s) {
                        s.bind_int64(1, gain_in);
                        s.bind_int64(2, gain_out);
                        s.bind_int64(3, row->proc_id);
                      })) {
      changed += db.changes();
    }
  }
  if (!db.exec("COMMIT")) {
    (void)db.exec("ROLLBACK");
    return 0;
  }
  return changed;
}

void audit_closes_thread(std::shared_ptr<core::Guarded<core::SqliteDb>> connection,
                         std::shared_ptr<std::atomic<std::uint64_t>> revision,
                         FinalCountParams params) {
  auto watch = platform::TcpCloseWatch::open();
  if (!watch) {
    core::report("audit", "byte counts of closed connections end at their last sample (" +
                              watch.error() + ")");
    return;
  }
  while (params.keep_going()) {
    if (!watch->wait(kWakeUp)) continue;
    auto reports = watch->read();
    if (!reports) {
      core::report("audit", "byte counts of closed connections end at their last sample (" +
                                reports.error() + ")");
      return;
    }
    std::vector<FinalCount> counts;
    for (const auto& r : *reports) {
      // A listener or a socket that never connected has no flow of its own.
      if (!r.has_counts || r.remote_port == 0) continue;
      counts.push_back({r.local_port, platform::format_ip_address(r.remote), r.remote_port,
                        static_cast<std::int64_t>(r.bytes_received),
                        static_cast<std::int64_t>(r.bytes_acked)});
    }
    if (counts.empty()) continue;
    auto db = connection->lock();
    if (apply_final_counts(*db, counts, static_cast<std::int64_t>(core::now_ms())) > 0) {
      revision->fetch_add(1);
    }
  }
}

}  // namespace ot::audit
