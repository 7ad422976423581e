// Starting the name and byte threads of the audit log.
#include "audit/audit_feeds.hpp"

#include <cstdio>

#include "audit/final_counts.hpp"
#include "platform/thread.hpp"

namespace ot::audit {

// Makes the shared feeds and starts three named threads that work on the audit store's connection
// and revision counter. Each start stands alone: a failure is printed to stderr and the next
// thread is still tried, so the caller gets the feeds in any case. The name and byte threads share
// their queue, kick and pid list with whoever holds the returned feeds.
std::shared_ptr<AuditFeeds> start_audit_feeds(const Audit& audit) {
  auto feeds = std::make_shared<AuditFeeds>();
  auto report = [](const char* name, const std::expected<void, std::string>& started) {
    if (!started)
      std::fprintf(stderr, "audit: can't start %s: %s\n", name, started.error().c_str());
  };
  // The captures copy the shared pointers before the thread starts, so no closure refers to
  // `audit` or `feeds`, which may be gone while it runs.
  report("audit-dns", platform::start_named_thread("audit-dns", [queue = feeds->host_requests,
                                                                 connection = audit.connection(),
                                                                 revision = audit.revision()] {
           audit_dns_thread(queue, connection, revision);
         }));
  report("audit-bytes", platform::start_named_thread(
                            "audit-bytes", [connection = audit.connection(),
                                            revision = audit.revision(), nettop = audit.nettop(),
                                            kick = feeds->byte_kick, pids = feeds->socket_pids] {
                              audit_bytes_thread(connection, revision, nettop, kick, pids);
                            }));
  report("audit-closes",
         platform::start_named_thread(
             "audit-closes", [connection = audit.connection(), revision = audit.revision()] {
               audit_closes_thread(connection, revision);
             }));
  return feeds;
}

}  // namespace ot::audit
