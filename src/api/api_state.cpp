#include "api/api_state.hpp"

#include <utility>

namespace ot::api {

ApiState::ApiState(std::string token, Settings policy, std::filesystem::path socket_path)
    : token_(std::move(token)), socket_path_(std::move(socket_path)), policy_(std::move(policy)) {}

Settings ApiState::policy() const {
  std::lock_guard lock(policy_mutex_);
  return policy_;
}

void ApiState::set_policy(Settings policy) {
  std::lock_guard lock(policy_mutex_);
  policy_ = std::move(policy);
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
