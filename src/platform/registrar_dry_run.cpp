// The registrar of test runs: the fake status comes from the environment on every read, so a
// test can change it between steps only by starting a new process, as the product would.
#include "core/env.hpp"
#include "platform/registrar.hpp"

namespace ot::platform {

DaemonStatus daemon_status_from_word(std::optional<std::string_view> word) {
  const std::string_view w = word.value_or("not_found");
  if (w == "not_registered") return DaemonStatus::NotRegistered;
  if (w == "enabled") return DaemonStatus::Enabled;
  if (w == "requires_approval") return DaemonStatus::RequiresApproval;
  if (w == "not_found") return DaemonStatus::NotFound;
  return DaemonStatus::Unknown;
}

DaemonStatus DryRunRegistrar::status() {
  const auto word = core::env_utf8("OT_SM_FAKE_STATUS");
  return daemon_status_from_word(word ? std::optional<std::string_view>(*word) : std::nullopt);
}

std::optional<RegistrarError> DryRunRegistrar::register_daemon() {
  record("register");
  return std::nullopt;
}

std::optional<RegistrarError> DryRunRegistrar::unregister_daemon() {
  record("unregister");
  return std::nullopt;
}

void DryRunRegistrar::open_login_items() {
  record("open_login_items");
}

void DryRunRegistrar::open_full_disk_access(const std::optional<std::filesystem::path>&) {
  record("open_fda");
}

std::vector<std::string> DryRunRegistrar::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void DryRunRegistrar::record(std::string name) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(name));
}

}  // namespace ot::platform
