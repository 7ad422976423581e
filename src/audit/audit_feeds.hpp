// What the collectors hand to the audit log's name and byte threads: the host-request queue,
// the byte counter's kick and the list of pids that hold internet sockets. Made once by the
// post-terms start-up, which also starts `audit-dns`, `audit-bytes` and `audit-closes` (final
// counts of closed TCP connections); registered as shared state for the collectors to find.
// Never stopped.
#pragma once

#include <memory>

#include "audit/audit_dns.hpp"
#include "audit/audit_state.hpp"
#include "audit/byte_counts.hpp"

namespace ot::audit {

struct AuditFeeds {
  std::shared_ptr<HostRequestQueue> host_requests = std::make_shared<HostRequestQueue>();
  std::shared_ptr<ByteKick> byte_kick = std::make_shared<ByteKick>();
  std::shared_ptr<SocketPids> socket_pids = std::make_shared<SocketPids>();
};

// Makes the feeds and starts the three threads on the store's connection.
std::shared_ptr<AuditFeeds> start_audit_feeds(const Audit& audit);

}  // namespace ot::audit
