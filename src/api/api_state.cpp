#include "api/api_state.hpp"

#include <utility>

namespace ot::api {

ApiState::ApiState(std::string token, Settings policy, std::filesystem::path socket_path,
                   std::optional<std::filesystem::path> agents_file)
    : token_(std::move(token)),
      socket_path_(std::move(socket_path)),
      policy_(std::move(policy)),
      agents_file_(std::move(agents_file)) {}

Settings ApiState::policy() const {
  std::lock_guard lock(policy_mutex_);
  return policy_;
}

void ApiState::set_policy(Settings policy) {
  std::lock_guard lock(policy_mutex_);
  policy_ = std::move(policy);
}

void ApiState::add_connected(std::uint64_t connection, std::string name) {
  std::lock_guard lock(connected_mutex_);
  connected_[connection] = std::move(name);
}

bool ApiState::remove_connected(std::uint64_t connection) {
  std::lock_guard lock(connected_mutex_);
  return connected_.erase(connection) > 0;
}

void ApiState::clear_connected() {
  std::lock_guard lock(connected_mutex_);
  connected_.clear();
}

std::vector<std::string> ApiState::connected_names() const {
  std::lock_guard lock(connected_mutex_);
  std::vector<std::string> names;
  names.reserve(connected_.size());
  for (const auto& [id, name] : connected_) names.push_back(name);
  return names;
}

bool ApiState::settled(std::uint32_t terminal) const {
  std::lock_guard lock(settled_mutex_);
  return settled_.contains(terminal);
}

void ApiState::mark_settled(std::uint32_t terminal) {
  std::lock_guard lock(settled_mutex_);
  settled_.insert(terminal);
}

}  // namespace ot::api
