/*
 * Answers the page's requests about permissions by joining the checks to the stored settings. The
 * start-up path compares the current build id with the stored one, sends the query that brings up
 * the system's prompt if the build is new, runs the checks and decides whether the panel shows;
 * the status path runs the checks alone. Two settings carry state between runs: perm_build holds
 * the last build seen, perm_dismissed the build whose panel was dismissed. Both hold build ids, so
 * a new id makes either one lapse by itself.
 */
#include "permissions/permissions_commands.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "audit/collector_choice.hpp"
#include "core/env.hpp"
#include "core/smoke.hpp"
#include "ipc/state.hpp"
#include "permissions/build_id.hpp"
#include "platform/app_install.hpp"
#include "platform/desktop.hpp"
#include "platform/platform_name.hpp"
#include "settings/settings.hpp"

namespace ot::permissions {

namespace {

using nlohmann::json;

// Set by the first start-up check of the process, so only the first window gets the panel.
std::atomic<bool> PERMS_STARTUP_ASKED{false};

// The moment macOS needs to show its prompt for the query before the probes run.
constexpr auto kAfterQuery = std::chrono::milliseconds(300);

json collector_status_of(shell::App& app, const PermissionLinks& links) {
  if (links.collector_status) return links.collector_status(app);
  return json{{"choice", "default"}};
}

}  // namespace

std::string current_build_id(const PermissionLinks& links) {
  return build_id(links.executable ? links.executable() : platform::started_executable());
}

// The result keeps references to app and links, so both must outlive it.
CheckSources check_sources(shell::App& app, const PermissionLinks& links) {
  CheckSources sources;
  if (core::is_smoke()) {
    const auto folder = core::env_utf8_nonempty(kNetFactsVariable);
    sources =
        fixture_sources(folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt);
  } else {
    sources = system_sources();
  }
  // Applied after either branch, so a handed-in check also replaces the fixture's answer.
  if (links.sandbox_tool) sources.sandbox_tool = links.sandbox_tool;
  const auto settings = app.state().get<settings::Settings>();
  // Without settings, or with another collector choice, the callback stays unset and
  // permission_checks leaves the Full Disk Access row out.
  if (settings && audit::audit_collector_setting(*settings) == "helper") {
    sources.collector_status = [&app, &links] { return collector_status_of(app, links); };
  }
  return sources;
}

std::expected<json, std::string> permissions_startup_blocking(shell::App& app,
                                                              const PermissionLinks& links) {
  const auto settings = app.state().get<settings::Settings>();
  if (!settings) return std::unexpected(ipc::state_missing("settings", "permissions_startup"));
  const std::string id = current_build_id(links);
  // Nothing stored yet also differs from the id, so a first run counts as a new build.
  const bool new_build = settings::settings_get_str(*settings, "perm_build") != id;
  if (new_build) {
    // The query only makes macOS ask for Local Network access; elsewhere nothing is sent.
    const bool ask = has_privacy_permissions(platform::kPlatformName);
    // The query goes out before the probes so that the prompt has a chance to appear; the wait
    // comes after storing the id. A failure to store is ignored: the checks still run, and the
    // next start sees a new build again.
    if (ask) send_probe_query();
    (void)settings::settings_set(*settings, "perm_build", id);
    if (ask) std::this_thread::sleep_for(kAfterQuery);
  }
  json checks = permission_checks(check_sources(app, links), new_build);
  // Only the id dismissed earlier counts, so a dismissal doesn't carry over to a build with
  // another id.
  const bool dismissed = settings::settings_get_str(*settings, "perm_dismissed") == id;
  const bool show = startup_shows(checks, new_build, dismissed, platform::kPlatformName);
  return json{
      {"show", show}, {"new_build", new_build}, {"dismissed", dismissed}, {"checks", checks}};
}

std::expected<json, std::string> permissions_startup(const ipc::Call& call,
                                                     const PermissionLinks& links) {
  const json hidden{{"show", false}};
  if (core::is_smoke()) return hidden;
  // exchange sets the flag and returns its old value in one step, so of several windows asking at
  // once only one gets through. The self-test return above leaves the flag untouched.
  if (PERMS_STARTUP_ASKED.exchange(true)) return hidden;
  return permissions_startup_blocking(call.app, links);
}

std::expected<json, std::string> permissions_status(const ipc::Call& call,
                                                    const PermissionLinks& links) {
  // Passing false leaves out the new-build hint, so only guessed addresses can bring up a hint
  // here; perm_build is neither read nor written.
  return permission_checks(check_sources(call.app, links), false);
}

std::expected<json, std::string> permissions_open(const ipc::Call& call,
                                                  const PermissionLinks& links) {
  auto which = call.args.text("which");
  if (!which) return std::unexpected(which.error());
  // Local Network privacy and Full Disk Access have no settings page on this system.
  if (*which == "local_network" || *which == "full_disk") return nullptr;
  if (*which == "login_items") {
    // An unset link still returns null, which the page receives as success.
    if (links.open_login_items) links.open_login_items(call.app);
    return nullptr;
  }
  std::string target;
  if (*which == "little_snitch") target = "/Applications/Little Snitch.app";
  if (*which == "lulu") target = "/Applications/LuLu.app";
  // The page's value only selects one of the fixed paths above and is never used as a path itself.
  if (target.empty()) return std::unexpected(std::string("unknown settings page"));
  std::error_code ec;
  if (!std::filesystem::exists(target, ec)) return std::unexpected(std::string("not installed"));
  if (auto opened = platform::open_folder_with_default_handler(target); !opened) {
    return std::unexpected(opened.error());
  }
  return nullptr;
}

std::expected<json, std::string> permissions_dismissed(const ipc::Call& call,
                                                       const PermissionLinks& links) {
  auto settings = ipc::state<settings::Settings>(call, "settings");
  if (!settings) return std::unexpected(settings.error());
  return settings::settings_get_str(**settings, "perm_dismissed") == current_build_id(links);
}

std::expected<json, std::string> permissions_dismiss(const ipc::Call& call,
                                                     const PermissionLinks& links) {
  auto dismiss = call.args.boolean("dismiss");
  if (!dismiss) return std::unexpected(dismiss.error());
  auto settings = ipc::state<settings::Settings>(call, "settings");
  if (!settings) return std::unexpected(settings.error());
  // Taking a dismissal back stores an empty text, which equals no build id, since build_id gives
  // "unknown" or two numbers.
  const std::string value = *dismiss ? current_build_id(links) : std::string();
  if (auto stored = settings::settings_set(**settings, "perm_dismissed", value); !stored) {
    return std::unexpected(stored.error());
  }
  return nullptr;
}

}  // namespace ot::permissions
