// A client of QEMU's machine protocol (QMP) on a Unix socket: commands with completions matched
// by id, events handed to one callback, descriptors passed along with a command. A reader thread
// owns the receiving side; completions and events are called on it, so callers post them on.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/unix_socket.hpp"

namespace ot::platform {

// A command's "return" value, or the error's description when error is not empty.
struct QmpAnswer {
  std::string error;
  nlohmann::json value;
  explicit operator bool() const { return error.empty(); }
};

class QmpClient {
 public:
  using Reply = std::function<void(const QmpAnswer&)>;
  using OnEvent = std::function<void(const std::string& name, const nlohmann::json& data)>;

  // Connects, reads the greeting and leaves negotiation mode. The greeting's QEMU version is
  // kept. Blocks for at most about five seconds.
  static std::expected<std::unique_ptr<QmpClient>, std::string> connect(
      const std::filesystem::path& socket, OnEvent on_event);
  ~QmpClient();
  QmpClient(const QmpClient&) = delete;
  QmpClient& operator=(const QmpClient&) = delete;

  // Any thread. With fd >= 0 the descriptor travels with the command (for getfd).
  void execute(const std::string& command, nlohmann::json arguments, Reply reply, int fd = -1);

  int major() const { return major_; }
  int minor() const { return minor_; }
  std::string version() const { return std::to_string(major_) + "." + std::to_string(minor_); }

 private:
  QmpClient(SocketFd socket, OnEvent on_event) : socket_(std::move(socket)), on_event_(on_event) {}
  void read_loop();

  SocketFd socket_;
  OnEvent on_event_;
  std::mutex mutex_;
  std::map<std::uint64_t, Reply> pending_;
  std::uint64_t next_id_ = 1;
  int major_ = 0, minor_ = 0;
  std::thread reader_;
};

}  // namespace ot::platform
