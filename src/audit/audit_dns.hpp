// Host names for connection rows: the `audit-dns` thread answers each host request (loopback,
// a command-line name the resolver confirms, a single command-line name, reverse DNS) and
// writes the name unless the row already has one learnt from the wire. The collectors send
// requests from any thread; the thread owns its caches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/sqlite.hpp"
#include "platform/net_address.hpp"

namespace ot::audit {

struct HostRequest {
  std::vector<std::string> hosts;  // from hosts_from_command_line
  platform::NetAddress remote;
  std::int64_t row_id = 0;  // in connections
};

// Unbounded, first in first out; many senders, one receiver.
class HostRequestQueue {
 public:
  void send(HostRequest request);
  // The next request; none once closed and empty.
  std::optional<HostRequest> receive();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<HostRequest> requests_;
  bool closed_ = false;
};

// The system resolver, replaceable in tests.
struct Resolver {
  std::function<std::vector<platform::NetAddress>(const std::string&)> forward =
      platform::resolve_host;
  std::function<std::optional<std::string>(const platform::NetAddress&)> reverse =
      platform::reverse_name;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The thread body: returns when the queue is closed and drained.
void audit_dns_thread(std::shared_ptr<HostRequestQueue> queue,
                      std::shared_ptr<core::Guarded<core::SqliteDb>> connection,
                      std::shared_ptr<std::atomic<std::uint64_t>> revision, Resolver resolver = {});

}  // namespace ot::audit
