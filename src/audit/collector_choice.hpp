// Which collector the audit log runs: the default one alone, or the audit helper's stream as
// well. Read by the precise collector's thread and the permissions checks; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ot::settings {
class Settings;
}

namespace ot::audit {

// The system's registration status of the audit helper, as last read.
enum class SmStatus : std::uint8_t {
  NotRegistered = 0,
  Enabled = 1,
  RequiresApproval = 2,
  NotFound = 3,
  Unknown = 4,
};

// "helper" or "default": a stored "helper" wins, any other stored text is "default"; with
// nothing stored, an enabled helper registration means "helper".
std::string collector_choice(std::optional<std::string_view> setting,
                             std::optional<SmStatus> status);

// The last registration status read from the system (NotRegistered to NotFound): none at start
// and after a read that gave Unknown. One relaxed atomic word, so any thread reads it at once.
std::optional<SmStatus> cached_sm_status();
// Keeps a fresh read; Unknown clears what was kept.
void cache_sm_status(SmStatus status);

// The choice for the stored `audit_collector` option and the cached registration status (none
// counts as unknown). Never asks the system, so the collector threads never wait on it.
std::string audit_collector_setting(const settings::Settings& settings);

}  // namespace ot::audit
