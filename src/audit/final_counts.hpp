// Final byte counts of the default collector's TCP rows: the `audit-closes` thread hears the
// kernel report each TCP socket of this network namespace as it is destroyed, with the last
// counts the socket had, and raises the recorded connection's row to them (and its process's row
// by what the samples missed). Where the kernel refuses the reports the thread says so once and
// ends, and the rows keep their last sampled counts. Started by the post-terms start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/guarded.hpp"
#include "core/sqlite.hpp"

namespace ot::audit {

// One closed TCP socket, named as the collector names its flows.
struct FinalCount {
  std::uint16_t local_port = 0;
  std::string remote_ip;
  std::uint16_t remote_port = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
};

// How long after its row was closed a connection still takes its final counts: the kernel holds
// a closed socket until its peer answers the close, which can take a while on a slow link.
inline constexpr std::int64_t kFinalCountWindowMs = 120'000;

// The TCP rows the collectors have written, newest row of each flow, learnt from the rows added
// since the last look (a range of row ids, however large the table): the kernel reports every
// socket of the namespace closing, and only the few that match a flow here cost a row read.
// Flows whose rows closed before the window are forgotten once a minute. One thread.
class TrackedFlows {
 public:
  // The first call reads the rows first seen in the last minute (the collector may have started
  // first), every later one the rows added since.
  void catch_up(core::SqliteDb& db, std::int64_t now_ms);
  std::optional<std::int64_t> newest_row(const FinalCount& count) const;
  std::size_t size() const { return newest_.size(); }

 private:
  using Key = std::tuple<std::uint16_t, std::string, std::uint16_t>;
  std::optional<std::int64_t> last_id_;
  std::map<Key, std::int64_t> newest_;
  std::int64_t pruned_ms_ = 0;
};

// One transaction: the flows catch up, then for each count the newest TCP row of its flow, when
// it is open or closed within the window and not the precise collector's, is raised to the
// count, and its process's row by what the connection row gains. Answers the rows changed.
std::int64_t apply_final_counts(core::SqliteDb& db, TrackedFlows& flows,
                                const std::vector<FinalCount>& counts, std::int64_t now_ms);

struct FinalCountParams {
  std::function<bool()> keep_going = [] { return true; };
};

// The thread body. Returns when the reports can't be had, or when keep_going says so (tests).
void audit_closes_thread(std::shared_ptr<core::Guarded<core::SqliteDb>> connection,
                         std::shared_ptr<std::atomic<std::uint64_t>> revision,
                         FinalCountParams params = {});

}  // namespace ot::audit
