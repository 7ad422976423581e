// The collector choice never asks the system for the helper's registration: it only uses what
// was already read, so the collector threads never wait on it.
#include "audit/collector_choice.hpp"

#include <atomic>

#include "settings/settings.hpp"

namespace ot::audit {

namespace {

// Unknown's value stands for "nothing kept".
std::atomic<std::uint8_t> cached_status{static_cast<std::uint8_t>(SmStatus::Unknown)};

}  // namespace

std::optional<SmStatus> cached_sm_status() {
  const auto value = cached_status.load(std::memory_order_relaxed);
  if (value >= static_cast<std::uint8_t>(SmStatus::Unknown)) return std::nullopt;
  return static_cast<SmStatus>(value);
}

void cache_sm_status(SmStatus status) {
  cached_status.store(static_cast<std::uint8_t>(status), std::memory_order_relaxed);
}

std::string collector_choice(std::optional<std::string_view> setting,
                             std::optional<SmStatus> status) {
  if (setting) return *setting == "helper" ? "helper" : "default";
  return status == SmStatus::Enabled ? "helper" : "default";
}

std::string audit_collector_setting(const settings::Settings& settings) {
  const auto stored = settings::settings_get_str(settings, "audit_collector");
  return collector_choice(stored ? std::optional<std::string_view>(*stored) : std::nullopt,
                          cached_sm_status());
}

}  // namespace ot::audit
