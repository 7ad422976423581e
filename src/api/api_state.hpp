// The control API's shared state: the token agents must present, the Agent Access policy and
// the socket's path. Made once by the publication; shared by the accept thread, the connection
// threads and the IPC commands, each of which may read it from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "api/agent_settings.hpp"

namespace ot::api {

class ApiState {
 public:
  ApiState(std::string token, Settings policy, std::filesystem::path socket_path);
  ApiState(const ApiState&) = delete;
  ApiState& operator=(const ApiState&) = delete;

  // The 64 hexadecimal digits written to api.token; fixed for the life of the process.
  const std::string& token() const { return token_; }
  // The full path of api.sock.
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // A copy of the policy, taken under its lock so a reader never sees half of a change.
  Settings policy() const;
  void set_policy(Settings policy);

  // Terminals whose shell wait_ready has already waited for; the set only grows.
  bool settled(std::uint32_t terminal) const;
  void mark_settled(std::uint32_t terminal);

 private:
  const std::string token_;
  const std::filesystem::path socket_path_;

  mutable std::mutex policy_mutex_;
  Settings policy_;  // guarded by policy_mutex_

  mutable std::mutex settled_mutex_;
  std::set<std::uint32_t> settled_;  // guarded by settled_mutex_
};

}  // namespace ot::api
