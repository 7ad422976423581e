// Byte counts of the default collector's rows: the `audit-bytes` thread samples the processes
// that hold internet sockets with a nettop-shaped tool, once a second and every 150 ms for 2 s
// after a kick, and raises the processes' and connections' byte columns (never lowering them,
// never touching rows the precise collector owns). The collector kicks and fills the pid list
// from its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_state.hpp"
#include "core/guarded.hpp"
#include "core/sqlite.hpp"

namespace ot::audit {

struct ByteSample {
  std::optional<std::string> proto;  // "tcp" or "udp"; none for a process line
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::uint32_t pid = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool operator==(const ByteSample&) const = default;
};

// The collector's signal that it recorded a new connection.
struct ByteKick {
  std::mutex mutex;
  std::condition_variable changed;
  bool kicked = false;
  void kick() {
    {
      std::lock_guard lock(mutex);
      kicked = true;
    }
    changed.notify_one();
  }
};

using SocketPids = core::Guarded<std::vector<std::uint32_t>>;

std::int64_t nettop_int(const std::vector<std::string_view>& fields, std::size_t column);
std::uint16_t split_nettop_endpoint(bool v6, std::string_view endpoint);
// The samples of one run's output (header with bytes_in and bytes_out, then process lines
// "name.pid" each followed by its connection lines).
std::vector<ByteSample> parse_nettop_output(std::string_view text);
// One transaction of MAX updates; answers the number of rows changed.
std::int64_t apply_byte_samples(core::SqliteDb& db, const std::vector<ByteSample>& samples,
                                std::int64_t now_ms);

// The tool this build runs (the one built beside the program, unless the test names another).
std::string nettop_path();

struct ByteCounterParams {
  std::string tool;  // empty: nettop_path()
  std::chrono::milliseconds run_limit{3000};
  // Between samples at rest, and during the burst after a kick.
  std::chrono::milliseconds rest_period{1000};
  std::chrono::milliseconds burst_period{150};
  std::function<bool()> keep_going = [] { return true; };
};

// The thread body; returns only when keep_going says so (never, in the program).
void audit_bytes_thread(std::shared_ptr<core::Guarded<core::SqliteDb>> connection,
                        std::shared_ptr<std::atomic<std::uint64_t>> revision,
                        std::shared_ptr<core::Guarded<NettopState>> nettop,
                        std::shared_ptr<ByteKick> kick, std::shared_ptr<SocketPids> pids,
                        ByteCounterParams params = {});

}  // namespace ot::audit
