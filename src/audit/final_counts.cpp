// Close reports turned into counts. Rows are found through their flow, never through the
// report's pid or inode: the kernel's report carries neither.
#include "audit/final_counts.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "audit/collector_rows.hpp"
#include "core/clock.hpp"
#include "core/report.hpp"
#include "platform/net_address.hpp"
#include "platform/tcp_close_watch.hpp"

namespace ot::audit {
namespace {

constexpr auto kWakeUp = std::chrono::milliseconds(500);
constexpr auto kBatchGap = std::chrono::milliseconds(100);
constexpr std::int64_t kPruneEveryMs = 60'000;
constexpr std::int64_t kFirstLookMs = 60'000;

struct Tracked {
  std::int64_t proc_id = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  bool precise = false;
  std::optional<std::int64_t> closed;
};

std::optional<Tracked> read_row(core::SqliteDb& db, std::int64_t id) {
  auto s = db.prepare_cached(
      "SELECT COALESCE(proc_id, 0), COALESCE(bytes_in, 0), COALESCE(bytes_out, 0), "
      "COALESCE(precise, 0), closed FROM connections WHERE id = ?1");
  if (!s || !s->bind_int64(1, id) || !s->step().value_or(false)) return std::nullopt;
  Tracked row{s->column_int64(0), s->column_int64(1), s->column_int64(2), s->column_int64(3) != 0,
              std::nullopt};
  if (!s->column_is_null(4)) row.closed = s->column_int64(4);
  return row;
}

bool in_window(const Tracked& row, std::int64_t now_ms) {
  return !row.closed || *row.closed > now_ms - kFinalCountWindowMs;
}

}  // namespace

void TrackedFlows::catch_up(core::SqliteDb& db, std::int64_t now_ms) {
  constexpr std::string_view kColumns =
      "SELECT id, local_port, remote_ip, remote_port FROM connections WHERE ";
  std::optional<core::SqliteStatement> s;
  if (!last_id_) {
    if (auto top = db.prepare("SELECT COALESCE(MAX(id), 0) FROM connections");
        top && top->step().value_or(false)) {
      last_id_ = top->column_int64(0);
    }
    // By first_seen, which has an index; every earlier run's rows were closed when it opened.
    if (auto q = db.prepare(std::string(kColumns) +
                            "first_seen >= ?1 AND proto = 'tcp' AND remote_port IS NOT NULL");
        q && q->bind_int64(1, now_ms - kFirstLookMs)) {
      s.emplace(std::move(*q));
    }
  } else if (auto q = db.prepare_cached(std::string(kColumns) +
                                        "id > ?1 AND proto = 'tcp' AND remote_port IS NOT NULL");
             q && q->bind_int64(1, *last_id_)) {
    s.emplace(std::move(*q));
  }
  while (s && s->step().value_or(false)) {
    const std::int64_t id = s->column_int64(0);
    auto& newest =
        newest_[Key{static_cast<std::uint16_t>(s->column_int64(1)), s->column_text(2).value_or(""),
                    static_cast<std::uint16_t>(s->column_int64(3))}];
    newest = std::max(newest, id);
    last_id_ = std::max(last_id_.value_or(0), id);
  }
  s.reset();
  if (now_ms - pruned_ms_ < kPruneEveryMs) return;
  pruned_ms_ = now_ms;
  std::erase_if(newest_, [&](const auto& item) {
    const auto row = read_row(db, item.second);
    return !row || !in_window(*row, now_ms);
  });
}

std::optional<std::int64_t> TrackedFlows::newest_row(const FinalCount& count) const {
  const auto it = newest_.find(Key{count.local_port, count.remote_ip, count.remote_port});
  if (it == newest_.end()) return std::nullopt;
  return it->second;
}

std::int64_t apply_final_counts(core::SqliteDb& db, TrackedFlows& flows,
                                const std::vector<FinalCount>& counts, std::int64_t now_ms) {
  if (counts.empty() || !db.exec("BEGIN DEFERRED")) return 0;
  flows.catch_up(db, now_ms);
  std::int64_t changed = 0;
  for (const auto& count : counts) {
    const auto id = flows.newest_row(count);
    if (!id) continue;
    const auto row = read_row(db, *id);
    // The precise collector's own counts stand, and an older row of the same flow is another
    // socket's.
    if (!row || row->precise || !in_window(*row, now_ms)) continue;
    const std::int64_t gain_in = std::max<std::int64_t>(0, count.bytes_in - row->bytes_in);
    const std::int64_t gain_out = std::max<std::int64_t>(0, count.bytes_out - row->bytes_out);
    if (gain_in == 0 && gain_out == 0) continue;
    const bool raised = run_statement(
        db, "UPDATE connections SET bytes_in = ?1, bytes_out = ?2 WHERE id = ?3", [&](auto& s) {
          s.bind_int64(1, row->bytes_in + gain_in);
          s.bind_int64(2, row->bytes_out + gain_out);
          s.bind_int64(3, *id);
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
  TrackedFlows flows;
  {
    auto db = connection->lock();
    flows.catch_up(*db, static_cast<std::int64_t>(core::now_ms()));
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
    {
      auto db = connection->lock();
      if (apply_final_counts(*db, flows, counts, static_cast<std::int64_t>(core::now_ms())) > 0) {
        revision->fetch_add(1);
      }
    }
    // A machine closing sockets without pause (a busy server beside the terminals) would
    // otherwise have this thread take the store's lock for each few reports; they wait in the
    // socket's buffer meanwhile.
    std::this_thread::sleep_for(kBatchGap);
  }
}

}  // namespace ot::audit
