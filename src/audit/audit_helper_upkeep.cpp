// An outdated daemon normally restarts itself on the new program file; the re-registration is
// the fallback for one that doesn't, tried once after it has stayed outdated for 25 s so a
// restart in progress is not cut short.
#include "audit/audit_helper_upkeep.hpp"

#include "audit/audit_store.hpp"
#include "audit/helper_events.hpp"
#include "settings/settings.hpp"

namespace ot::audit {

namespace {

using namespace std::chrono_literals;

bool installed(SmStatus status) {
  return status == SmStatus::Enabled || status == SmStatus::RequiresApproval;
}

}  // namespace

void auditor_upkeep(Auditor& auditor, const Audit& audit, settings::Settings& settings,
                    const UpkeepHooks& hooks) {
  {
    const SmStatus status = auditor.sm_status();
    const bool described = auditor.places().description_present;
    if (settings::settings_get_str(settings, "audit_collector") == "helper" && !installed(status) &&
        auditor.os_supported() && described) {
      auditor.register_auditor();
    } else if (installed(status) && !auditor.os_supported() && described) {
      auditor.unregister_auditor();
    }
  }

  // Where the current unbroken run of outdated polls began; none while not outdated.
  bool outdated_run = false;
  std::chrono::steady_clock::time_point outdated_since{};
  bool redone = false;
  while (hooks.keep_going()) {
    hooks.sleep(2s);
    const SmStatus status = auditor.sm_status();
    const bool default_socket = *audit.helper_socket()->lock() == kDefaultHelperSocket;

    if (default_socket && !settings::settings_get(settings, "audit_regrant_fda") &&
        legacy_auditor_installed(auditor.legacy_root())) {
      (void)settings::settings_set(settings, "audit_regrant_fda", true);
    }

    const HelperStatus helper = *audit.helper_status()->lock();
    const auto version =
        helper.status ? json_u64(*helper.status, "v") : std::optional<std::int64_t>();
    const bool outdated = helper.connected && version && *version < kAuditorVersion;
    const auto now = auditor.now();
    if (outdated && !outdated_run) outdated_since = now;
    outdated_run = outdated;

    if (!redone && outdated && default_socket && status == SmStatus::Enabled &&
        audit_collector_setting(settings) == "helper" &&
        std::chrono::floor<std::chrono::seconds>(now - outdated_since) > 24s) {
      redone = true;
      auditor.unregister_auditor();
      hooks.sleep(1s);
      auditor.register_auditor();
    }
  }
}

}  // namespace ot::audit
