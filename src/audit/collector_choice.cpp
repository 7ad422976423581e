// The collector choice never asks the system for the helper's registration: it only uses what
// was already read, so the collector threads never wait on it.
#include "audit/collector_choice.hpp"

#include "settings/settings.hpp"

namespace ot::audit {

std::string collector_choice(std::optional<std::string_view> setting,
                             std::optional<SmStatus> status) {
  if (setting) return *setting == "helper" ? "helper" : "default";
  return status == SmStatus::Enabled ? "helper" : "default";
}

std::string audit_collector_setting(const settings::Settings& settings) {
  const auto stored = settings::settings_get_str(settings, "audit_collector");
  return collector_choice(stored ? std::optional<std::string_view>(*stored) : std::nullopt,
                          std::nullopt);
}

}  // namespace ot::audit
