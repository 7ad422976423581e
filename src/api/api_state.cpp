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

}  // namespace ot::api
