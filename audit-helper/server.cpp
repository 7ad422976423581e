// Serving the stream: who may connect, how lines are queued per client, and what a slow client
// loses.
#include "audit-helper/server.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "platform/helper_socket.hpp"
#include "platform/thread.hpp"

namespace ot::audit_helper {
namespace {

constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr int kSendTimeoutSeconds = 10;

// Returns a reference into status, so the caller must hold the state's status_mutex for as long as
// it uses it.
ComponentStatus& component(DaemonStatus& status, Component which) {
  switch (which) {
    case Component::kEslogger:
      return status.eslogger;
    case Component::kPktap:
      return status.pktap;
    case Component::kFiles:
      return status.files;
    case Component::kSecurity:
      return status.security;
  }
  return status.eslogger;
}

// Offers a line to each queue; drops the queues whose writer has gone. The list lock is held.
void offer_all(std::vector<ClientQueue>& clients, const Line& line, bool count_full) {
  // Offering copies the shared pointer, not the text, and doesn't wait for room, so one slow
  // client can't hold up the others; it loses this line and its own count grows.
  std::erase_if(clients, [&](ClientQueue& client) {
    switch (client.sender.offer(line)) {
      case Offer::kTaken:
        return false;
      case Offer::kFull:
        if (count_full) client.dropped->fetch_add(1);
        return false;
      case Offer::kDisconnected:
        return true;
    }
    return false;
  });
}

}  // namespace

std::shared_ptr<ClientRegistry> ClientRegistry::create() {
  auto registry = std::make_shared<ClientRegistry>();
  // accept_clients locks self_ to give each writer a share of the registry, so a registry that
  // serves clients has to be made here.
  registry->self_ = registry;
  return registry;
}

void ClientRegistry::broadcast_line(std::string_view text) {
  // An empty line is the probe of accept_clients, which writers skip, so there would be nothing to
  // deliver.
  if (text.empty()) return;
  auto line = std::make_shared<const std::string>(text);
  std::lock_guard lock(clients_mutex_);
  offer_all(clients_, line, true);
}

void ClientRegistry::set_last_status(std::string line) {
  std::lock_guard lock(status_mutex_);
  last_status_ = std::move(line);
}

std::string ClientRegistry::last_status() const {
  std::lock_guard lock(status_mutex_);
  return last_status_;
}

void ClientRegistry::accept_clients(const platform::SocketFd& listener, std::uint32_t served_uid) {
  static const Line kProbe = std::make_shared<const std::string>();
  for (;;) {
    auto socket = platform::accept_helper_client(listener);
    if (!socket) continue;
    auto peer = platform::peer_ids(*socket);
    // A peer whose ids can't be read is refused like one that is neither the served user nor root.
    if (!peer || (peer->euid != served_uid && peer->euid != 0)) continue;
    platform::prepare_client_socket(*socket, kSendTimeoutSeconds);
    std::lock_guard lock(clients_mutex_);
    // An empty line finds the writers that have gone; a full queue is left as it is.
    offer_all(clients_, kProbe, false);
    if (clients_.size() >= kMaxClients) continue;
    auto [sender, receiver] = make_queue<Line>(kClientQueueLines);
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Read with the clients lock held, which lasts until the new queue is in the list: a status
    // published meanwhile waits in broadcast_line and then reaches this client too. The locks are
    // taken in the order clients_mutex_, then status_mutex_.
    std::string first = last_status();
    auto started = platform::start_named_thread(
        "client", [socket = std::move(*socket), receiver = std::move(receiver), dropped,
                   registry = self_.lock(), first = std::move(first)]() mutable {
          client_writer(std::move(socket), std::move(receiver), dropped, std::move(registry),
                        std::move(first));
        });
    if (!started) continue;
    clients_.push_back(ClientQueue{std::move(sender), dropped});
    connected_.fetch_add(1);
  }
}

void client_writer(platform::SocketFd socket, Receiver<Line> lines,
                   std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                   std::shared_ptr<ClientRegistry> registry, std::string first) {
  std::string buffer;
  buffer.reserve(kWriteBuffer);
  bool alive = true;
  auto put = [&](std::string_view text) {
    // Writes out first when the new line and its newline would pass the limit: 65000 bytes held
    // and 600 more make 65601, over 65536. An empty buffer takes a longer line whole.
    if (buffer.size() + text.size() + 1 > kWriteBuffer && !buffer.empty()) {
      alive = alive && platform::write_all(socket, buffer);
      buffer.clear();
    }
    buffer.append(text);
    buffer.push_back('\n');
  };
  auto flush = [&] {
    if (!buffer.empty()) alive = alive && platform::write_all(socket, buffer);
    buffer.clear();
  };
  if (!first.empty()) {
    put(first);
    flush();
  }
  Line line;
  while (alive && lines.receive(line) == Receive::kValue) {
    // Gathers what is already queued before the flush, so a burst costs few writes and a lone line
    // still leaves at once.
    do {
      // Reads and clears the count in one step, so a drop counted meanwhile by a broadcast is left
      // for the next notice.
      const auto lost = dropped->exchange(0);
      if (lost != 0) put("{\"t\":\"dropped\",\"n\":" + std::to_string(lost) + "}");
      if (!line->empty()) put(*line);
    } while (alive && lines.try_receive(line));
    flush();
  }
  // The registry still holds the sender; the next broadcast or probe finds this queue gone.
  registry->connected_.fetch_sub(1);
  if (alive) flush();
}

// Reads the status fields without locking, so callers hold status_mutex. The replace handler puts
// a substitute character for invalid UTF-8, where the default would throw.
std::string status_line(const DaemonState& state) {
  const auto& s = state.status;
  nlohmann::json line = {{"eslogger", s.eslogger.state},
                         {"eslogger_detail", s.eslogger.detail},
                         {"files", s.files.state},
                         {"files_detail", s.files.detail},
                         {"files_dropped", state.files_dropped.load()},
                         {"pktap", s.pktap.state},
                         {"pktap_detail", s.pktap.detail},
                         {"security", s.security.state},
                         {"security_detail", s.security.detail},
                         {"t", "status"},
                         {"ts", helper_now_ms()},
                         {"uid", state.served_uid},
                         {"v", kProtocolVersion}};
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The order matters: a client accepted between the two calls gets the new line as its first one,
// and then once more from the broadcast. The other way round it could miss the broadcast and be
// given the old status.
void publish_status(DaemonState& state, std::string line) {
  state.registry->set_last_status(line);
  state.registry->broadcast_line(line);
}

// The change and its line are made under one hold of the lock, so the line shows a state that
// really existed; it is published after the release, which keeps work on client queues out of
// status_mutex. Without a detail the old one stays.
void DaemonState::set_component(Component which, std::string word,
                                std::optional<std::string> detail) {
  std::string line;
  {
    std::lock_guard lock(status_mutex);
    auto& c = component(status, which);
    c.state = std::move(word);
    if (detail) c.detail = std::move(*detail);
    line = status_line(*this);
  }
  publish_status(*this, std::move(line));
}

void DaemonState::set_detail(Component which, std::string detail) {
  std::string line;
  {
    std::lock_guard lock(status_mutex);
    component(status, which).detail = std::move(detail);
    line = status_line(*this);
  }
  publish_status(*this, std::move(line));
}

void DaemonState::set_all(const std::string& word) {
  std::string line;
  {
    std::lock_guard lock(status_mutex);
    for (auto* c : {&status.eslogger, &status.pktap, &status.files, &status.security}) {
      c->state = word;
      c->detail.clear();
    }
    line = status_line(*this);
  }
  publish_status(*this, std::move(line));
}

std::string sanitize_detail(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  const auto points = core::code_points(text);
  for (char32_t c : points) {
    // Counts code points, not bytes, and only those kept: control characters are left out before
    // the count, so "a\nb" becomes "ab" and uses 2 of the 200.
    if (kept == 200) break;
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    ++kept;
    core::append_utf8(out, c);
  }
  return out;
}

std::int64_t helper_now_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 rather than a negative time.
  return ms < 0 ? 0 : ms;
}

}  // namespace ot::audit_helper
