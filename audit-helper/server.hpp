// The client stream: the shared daemon state with its status record, the registry of connected
// clients, one bounded queue and writer thread per client, and the broadcast of a line to all.
// The accept thread owns the listener; the hub, the readers and main broadcast and publish.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audit-helper/queue.hpp"
#include "platform/unix_socket.hpp"

namespace ot::audit_helper {

inline constexpr int kProtocolVersion = 7;
inline constexpr std::size_t kClientQueueLines = 16384;
inline constexpr std::size_t kMaxClients = 8;

using Line = std::shared_ptr<const std::string>;

struct ClientQueue {
  Sender<Line> sender;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
};

class ClientRegistry {
 public:
  void broadcast_line(std::string_view text);
  void set_last_status(std::string line);
  std::string last_status() const;
  unsigned connected() const { return connected_.load(); }

  // The accept thread's body; returns only when the listener fails for good (never, normally).
  void accept_clients(const platform::SocketFd& listener, std::uint32_t served_uid);

 private:
  friend void client_writer(platform::SocketFd socket, Receiver<Line> lines,
                            std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                            std::shared_ptr<ClientRegistry> registry, std::string first);
  mutable std::mutex clients_mutex_;
  std::vector<ClientQueue> clients_;
  mutable std::mutex status_mutex_;
  std::string last_status_;
  std::atomic<unsigned> connected_{0};
  std::weak_ptr<ClientRegistry> self_;

 public:
  static std::shared_ptr<ClientRegistry> create();
};

void client_writer(platform::SocketFd socket, Receiver<Line> lines,
                   std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                   std::shared_ptr<ClientRegistry> registry, std::string first);

struct ComponentStatus {
  std::string state;
  std::string detail;
};

struct DaemonStatus {
  ComponentStatus eslogger, pktap, files, security;
};

enum class Component { kEslogger, kPktap, kFiles, kSecurity };

struct DaemonState {
  std::uint32_t served_uid = 0;
  std::atomic<std::uint64_t> files_dropped{0};
  std::mutex status_mutex;
  DaemonStatus status;
  std::shared_ptr<ClientRegistry> registry;

  // Sets one component's state and detail (detail unchanged when none) and publishes.
  void set_component(Component which, std::string state, std::optional<std::string> detail);
  // Sets one component's detail, keeping its state, and publishes.
  void set_detail(Component which, std::string detail);
  // Sets all four to one word with empty details and publishes.
  void set_all(const std::string& state);
};

// Builds the status line (the status mutex held by the caller), then stores and broadcasts it
// once the caller has released that mutex.
std::string status_line(const DaemonState& state);
void publish_status(DaemonState& state, std::string line);

// Keeps printable characters only, at most 200 of them.
std::string sanitize_detail(std::string_view text);

std::int64_t helper_now_ms();

}  // namespace ot::audit_helper
