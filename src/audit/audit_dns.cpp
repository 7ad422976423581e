// Answering host requests with cached resolver lookups (each name and address at most once in
// 600 s).
#include "audit/audit_dns.hpp"

#include <algorithm>
#include <map>

namespace ot::audit {
namespace {

// Ages are cut to whole seconds before the comparison, so an entry aged 599.9 s counts as 599 and
// is still fresh; at 600 s it is stale.
constexpr std::int64_t kCacheSeconds = 599;  // whole seconds an entry stays fresh

bool is_loopback(const platform::NetAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  return std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](auto b) { return b == 0; }) &&
         a.bytes[15] == 1;
}

template <class T>
struct Cached {
  std::chrono::steady_clock::time_point at;
  T value;
};

template <class T>
bool fresh(const Cached<T>& entry, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry.at).count() <= kCacheSeconds;
}

}  // namespace

void HostRequestQueue::send(HostRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  ready_.notify_one();
}

std::optional<HostRequest> HostRequestQueue::receive() {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock, so a request sent before the wait began is not
  // missed. After close, requests still queued are handed out first; nullopt comes once the queue
  // is empty.
  ready_.wait(lock, [&] { return closed_ || !requests_.empty(); });
  if (requests_.empty()) return std::nullopt;
  HostRequest request = std::move(requests_.front());
  requests_.pop_front();
  return request;
}

void HostRequestQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

// Tries the strongest evidence first: loopback, a command-line host that resolves to the address,
// a lone command-line host, then reverse lookup. Both caches are locals of this thread and need no
// lock.
void audit_dns_thread(std::shared_ptr<HostRequestQueue> queue,
                      std::shared_ptr<core::Guarded<core::SqliteDb>> connection,
                      std::shared_ptr<std::atomic<std::uint64_t>> revision, Resolver resolver) {
  std::map<std::string, Cached<std::vector<platform::NetAddress>>> forward;
  std::map<platform::NetAddress, Cached<std::optional<std::string>>> reverse;
  while (auto request = queue->receive()) {
    std::optional<std::pair<std::string, const char*>> answer;
    if (is_loopback(request->remote)) answer = {"localhost", "loopback"};
    for (const auto& host : request->hosts) {
      if (answer) break;
      const auto now = resolver.now();
      auto it = forward.find(host);
      if (it == forward.end() || !fresh(it->second, now)) {
        // An empty result is cached too, so a name that does not resolve is not asked again for
        // every connection.
        it = forward
                 .insert_or_assign(
                     host, Cached<std::vector<platform::NetAddress>>{now, resolver.forward(host)})
                 .first;
      }
      const auto& addresses = it->second.value;
      const auto literal = platform::parse_ip_address(host);
      if (std::find(addresses.begin(), addresses.end(), request->remote) != addresses.end() ||
          (literal && *literal == request->remote)) {
        answer = {host, "argv+dns"};
      }
    }
    // With a single host named, it is taken even though its addresses did not match. With two or
    // more there is no telling which one was meant.
    if (!answer && request->hosts.size() == 1 &&
        !platform::parse_ip_address(request->hosts.front())) {
      answer = {request->hosts.front(), "argv"};
    }
    if (!answer) {
      const auto now = resolver.now();
      auto it = reverse.find(request->remote);
      if (it == reverse.end() || !fresh(it->second, now)) {
        auto name = resolver.reverse(request->remote);
        // An empty name or an address in text form tells nothing new, so it is cached as no name.
        if (name && (name->empty() || platform::parse_ip_address(*name))) name.reset();
        it = reverse
                 .insert_or_assign(request->remote,
                                   Cached<std::optional<std::string>>{now, std::move(name)})
                 .first;
      }
      if (it->second.value) answer = {*it->second.value, "rdns"};
    }
    if (!answer) continue;
    // Locked only after the lookups, so a slow resolver does not keep others from the database.
    auto db = connection->lock();
    // COALESCE matters: NULL NOT IN (...) is NULL, which would skip rows that have no source yet.
    auto statement = db->prepare_cached(
        "UPDATE connections SET host = ?1, host_source = ?2 WHERE id = ?3 AND "
        "COALESCE(host_source, '') NOT IN ('dns', 'sni')");
    if (!statement || !statement->bind_text(1, answer->first) ||
        !statement->bind_text(2, answer->second) || !statement->bind_int64(3, request->row_id) ||
        !statement->run()) {
      continue;
    }
    if (db->changes() > 0) revision->fetch_add(1);
  }
}

}  // namespace ot::audit
