// The states are decided by first match, in the order the person would fix things: the choice,
// the system, approval, the connection, disk access, then the daemon's own health. Texts name
// the macOS places where the person acts; the README maps them to this system.
#include "audit/audit_helper.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "audit/audit_store.hpp"
#include "audit/helper_events.hpp"
#include "core/env.hpp"
#include "core/platform_text.hpp"
#include "core/utf8.hpp"
#include "platform/proc_facts.hpp"
#include "settings/settings.hpp"

namespace ot::audit {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Derives one collector state from the registration status, the helper's last report and the
// stored settings, and builds the status object around it. collector_status gathers the facts,
// passes them to the pure collector_status_value and writes back the one setting that function
// asks to clear. Enabling and disabling store the choice first, then change the registration if
// needed, then answer with a status built the same way. Auditor keeps the last registration moment
// and the last error, each behind its own mutex, while the registration status lives in a cache
// outside the class.
constexpr auto kRecentRegistration = std::chrono::seconds(25);
constexpr std::string_view kDefaultAuditorApp =
    "/Applications/Ombrel Terminal.app/Contents/Helpers/Ombrel Terminal Auditor.app";

// Awaiting approval counts as installed: the registration stands and only the person's consent is
// missing, so register_auditor drops its error and enable_detailed_logging doesn't register again.
bool installed(SmStatus status) {
  return status == SmStatus::Enabled || status == SmStatus::RequiresApproval;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Converts by number, so both enums must keep the same values in the same order; reordering one
// alone would compile and mislabel the status.
SmStatus from_daemon(platform::DaemonStatus status) {
  return static_cast<SmStatus>(status);
}

CollectorState state_for(const CollectorInputs& f, const std::string& choice, bool running,
                         bool outdated, bool fda_missing, const std::string& eslogger) {
  const bool connected = f.helper.connected;
  const auto starting_or_not_running = [&] {
    return f.recent_registration ? CollectorState::Starting : CollectorState::NotRunning;
  };
  if (choice == "default") return CollectorState::Off;
  if (!f.custom_socket && !f.os_supported) return CollectorState::Unsupported;
  // On a custom socket the registration status, the system version and the description file play
  // no part. A connected helper that is neither running nor short of disk access reads as starting
  // here, with no time limit.
  if (f.custom_socket) {
    if (running) return CollectorState::On;
    if (!connected) return starting_or_not_running();
    return fda_missing ? CollectorState::NeedsFda : CollectorState::Starting;
  }
  // Tested before the connection, so on the default socket a pending approval wins even while a
  // helper is connected.
  if (f.status == SmStatus::RequiresApproval) return CollectorState::NeedsApproval;
  if (!connected) {
    if (!f.description_present) return CollectorState::Unavailable;
    return starting_or_not_running();
  }
  // Disk access goes before the version: an enabled, connected helper of version 6 that reports
  // "no_fda" gives NeedsFda, not Restarting.
  if (fda_missing) return CollectorState::NeedsFda;
  // Only an enabled daemon reads as restarting. An old helper that runs under another status, such
  // as NotRegistered, falls through to On.
  if (outdated && f.status == SmStatus::Enabled) return CollectorState::Restarting;
  if (running) return CollectorState::On;
  if (eslogger == "starting") return CollectorState::Starting;
  // Connected, but with an eslogger word that no test above took: it reads as starting while the
  // registration is recent and as not running afterwards.
  return starting_or_not_running();
}

}  // namespace

std::string_view sm_status_word(SmStatus status) {
  switch (status) {
    case SmStatus::NotRegistered:
      return "not_registered";
    case SmStatus::Enabled:
      return "enabled";
    case SmStatus::RequiresApproval:
      return "requires_approval";
    case SmStatus::NotFound:
      return "not_found";
    case SmStatus::Unknown:
      break;
  }
  // Reached by Unknown and by a number outside the enum, which the cast in from_daemon could let
  // through.
  return "unknown";
}

std::string_view collector_state_word(CollectorState state) {
  switch (state) {
    case CollectorState::Off:
      return "off";
    case CollectorState::Unavailable:
      return "unavailable";
    case CollectorState::Unsupported:
      return "unsupported";
    case CollectorState::NeedsApproval:
      return "needs_approval";
    case CollectorState::Starting:
      return "starting";
    case CollectorState::NotRunning:
      return "not_running";
    case CollectorState::NeedsFda:
      return "needs_fda";
    case CollectorState::Restarting:
      return "restarting";
    case CollectorState::On:
      return "on";
  }
  return "off";
}

std::string_view collector_line(CollectorState state, bool regrant) {
  switch (state) {
    case CollectorState::Off:
      return "Detailed logging is off. The default collector records your terminals.";
    case CollectorState::Unavailable:
      return "This build of Ombrel Terminal has no bundled auditor (a development build). Using "
             "the default collector.";
    case CollectorState::Unsupported:
      return core::platform_text(core::Text::CollectorUnsupported);
    case CollectorState::NeedsApproval:
      return core::platform_text(core::Text::CollectorNeedsApproval);
    case CollectorState::Starting:
      return "Starting Ombrel Terminal Auditor\u2026";
    case CollectorState::NotRunning:
      return core::platform_text(core::Text::CollectorNotRunning);
    case CollectorState::NeedsFda:
      // The flag changes the sentence only; the state stays NeedsFda either way.
      if (regrant) return core::platform_text(core::Text::CollectorRegrant);
      return "Ombrel Terminal Auditor needs Full Disk Access to log processes. Using the default "
             "collector for processes.";
    case CollectorState::Restarting:
      return "Ombrel Terminal Auditor is restarting on the updated version\u2026";
    case CollectorState::On:
      return "Detailed logging is on: Ombrel Terminal Auditor records everything.";
  }
  return {};
}

bool is_test_run() {
  for (const char* name : {"OT_SMOKE", "OT_SM_DRY_RUN", "OT_AUDIT_HELPER_SOCK"}) {
    if (core::env_nonempty(name)) return true;
  }
  return false;
}

bool macos_version_at_least_14(std::string_view version_bytes) {
  if (!core::is_utf8(version_bytes)) return false;
  std::string_view major = version_bytes.substr(0, version_bytes.find('.'));
  // std::from_chars takes no leading plus sign, so a single one is removed first.
  if (major.starts_with('+')) major.remove_prefix(1);
  std::uint32_t value = 0;
  // The number must fill the whole part before the dot: "14.5" gives 14 and passes, "13.6" gives
  // 13 and fails, and "14x.1" is refused because parsing stops at the x. A number too large for 32
  // bits sets ec and is refused too.
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (major.empty() || ec != std::errc() || end != major.data() + major.size()) return false;
  return value > 13;
}

AuditorPlaces auditor_places(const fs::path& program_folder) {
  AuditorPlaces places;
  // Joining a name to an empty folder would give a relative path and search the working directory
  // instead, so an unknown folder finds nothing.
  if (program_folder.empty()) return places;
  if (const auto binary = program_folder / kAuditorProgram; is_regular(binary)) {
    places.binary = binary;
  }
  places.description_present = is_regular(program_folder / platform::daemon_description_name());
  return places;
}

bool legacy_auditor_installed(const fs::path& root) {
  for (const char* path :
       {"Library/LaunchDaemons/com.vantrel.ombrelterminal.audit-helper.plist",
        "Library/PrivilegedHelperTools/Ombrel Terminal Auditor",
        "Library/PrivilegedHelperTools/com.vantrel.ombrelterminal.audit-helper"}) {
    std::error_code ec;
    // symlink_status doesn't follow links, so a link whose target has gone still counts as a
    // leftover.
    if (fs::exists(fs::symlink_status(root / path, ec))) return true;
  }
  return false;
}

CollectorView collector_status_value(const CollectorInputs& f) {
  const std::string choice = collector_choice(
      f.setting ? std::optional<std::string_view>(*f.setting) : std::nullopt, f.status);
  const json line = f.helper.status.value_or(json());
  const auto text = [&](std::string_view key) { return json_str(line, key); };
  const std::string eslogger = text("eslogger");
  const std::optional<std::int64_t> version = json_u64(line, "v");
  // The connection gates the three facts below, so a status line without a connection can't make
  // the helper running, outdated or short of disk access. The raw words and the version from that
  // line still go into the object.
  const bool connected = f.helper.connected;
  const bool running = connected && (eslogger == "running" || eslogger == "replay");
  const bool outdated = connected && version && *version < kAuditorVersion;
  const bool fda_missing = connected && eslogger == "no_fda";

  CollectorView view;
  // Only a running helper that reports version 7 or later on the default socket ends the regrant
  // request; a report without a version leaves it standing.
  view.clear_regrant =
      f.regrant && running && version && *version >= kAuditorVersion && !f.custom_socket;
  // This answer already uses the cleared value, although the caller stores the setting only after
  // the object is built.
  const bool regrant = f.regrant && !view.clear_regrant;
  view.state = state_for(f, choice, running, outdated, fda_missing, eslogger);
  const std::string_view state_line = collector_line(view.state, regrant);

  // A kept registration error is shown only while the helper is chosen and still not installed, so
  // it disappears once the daemon is registered by any route.
  const std::optional<std::string> register_error =
      choice == "helper" && !installed(f.status) ? f.register_error : std::nullopt;
  json warning = nullptr;
  if (view.state == CollectorState::Off) {
    warning = nullptr;
  } else if (view.state == CollectorState::On) {
    if (text("pktap") == "failed") {
      warning =
          fmt::format("Ombrel Terminal Auditor can't capture packets: {}", text("pktap_detail"));
    }
  } else if (view.state == CollectorState::NotRunning && connected && !eslogger.empty()) {
    warning = fmt::format(
        "Ombrel Terminal Auditor can't watch processes ({}). Using the default collector.",
        eslogger);
  } else {
    // Also taken by NotRunning without a connection or without an eslogger word. The registration
    // error says more than the state's general sentence, so it goes first.
    warning = register_error ? json(*register_error) : json(state_line);
  }

  // The active collector can differ from the state: an enabled helper of version 6 that is running
  // gives active "helper", state "restarting" and outdated true. The braces make a JSON object
  // only because each entry is a pair that begins with a string.
  view.value = json{
      {"choice", choice},
      {"active", choice == "helper" && running ? "helper" : "default"},
      {"state", collector_state_word(view.state)},
      {"line", state_line},
      {"sm", sm_status_word(f.status)},
      {"approval_needed", view.state == CollectorState::NeedsApproval},
      {"register_error", register_error ? json(*register_error) : json(nullptr)},
      {"installed", installed(f.status)},
      {"legacy", !f.custom_socket && f.legacy},
      {"bundled", f.binary_present},
      {"plist_bundled", f.description_present},
      {"connected", connected},
      {"eslogger", eslogger},
      {"pktap", text("pktap")},
      {"files", text("files")},
      {"security", text("security")},
      {"files_detail", text("files_detail")},
      {"outdated", outdated},
      {"regrant_fda", regrant},
      {"helper_name", kAuditorName},
      {"helper_id", kAuditorHelperId},
      {"daemon_label", kAuditorDaemonLabel},
      {"legacy_label", kAuditorHelperId},
      {"version", version ? json(*version) : json(nullptr)},
      {"eslogger_detail", text("eslogger_detail")},
      {"pktap_detail", text("pktap_detail")},
      {"fda_missing", fda_missing},
      {"warning", warning},
      {"events", f.helper.events},
      {"dropped", f.helper.dropped},
      {"helper_path", f.app ? f.app->string() : std::string(kDefaultAuditorApp)},
  };
  return view;
}

Auditor::Auditor(Options options)
    : registrar_(std::move(options.registrar)),
      program_folder_(std::move(options.program_folder)),
      os_supported_(options.os_supported),
      legacy_root_(std::move(options.legacy_root)),
      clock_(std::move(options.clock)) {}

std::shared_ptr<Auditor> Auditor::for_this_process() {
  Options options;
  // When the executable's path is unknown the folder stays empty, auditor_places finds no
  // description file, and enabling then skips the registration.
  if (auto exe = platform::own_executable()) options.program_folder = fs::path(*exe).parent_path();
  options.os_supported = platform::daemon_system_supported();
  if (is_test_run()) {
    options.registrar = std::make_shared<platform::DryRunRegistrar>();
  } else {
    options.registrar =
        platform::system_registrar(options.program_folder / platform::daemon_description_name());
  }
  return std::make_shared<Auditor>(std::move(options));
}

SmStatus Auditor::sm_status() {
  const SmStatus status = from_daemon(registrar_->status());
  cache_sm_status(status);
  return status;
}

// collector_status reads the status here, so it asks the blocking registrar only while the cache
// is empty. Code that changes the registration has to call sm_status afterwards, as registering
// and unregistering do, or later answers would show the old status.
SmStatus Auditor::status_in_use() {
  if (auto cached = cached_sm_status()) return *cached;
  return sm_status();
}

std::pair<SmStatus, std::optional<std::string>> Auditor::register_auditor() {
  // Marked before the blocking call, so a status built on another thread meanwhile can already
  // read as starting. The mark stays when the registration fails.
  mark_registration_now();
  std::optional<std::string> error;
  if (auto failed = registrar_->register_daemon()) {
    if (failed->code == platform::kRegistrarUnsigned) {
      error = std::string(core::platform_text(core::Text::AuditorUnsigned));
    } else if (failed->code != platform::kRegistrarLaunchDenied &&
               failed->code != platform::kRegistrarAlreadyRegistered) {
      // The format text is chosen at run time, so fmt can't check it when compiling: its
      // placeholders must suit the name, the text and the code in that order, or fmt throws.
      error = fmt::format(fmt::runtime(core::platform_text(core::Text::AuditorRegisterFailed)),
                          kAuditorName, failed->text, failed->code);
    }
    // Registered after all (approval pending, or an earlier registration stands).
    if (error && installed(sm_status())) error.reset();
  }
  {
    // Stored on success too, which wipes the error of an earlier attempt. The lock ends with this
    // block, so the registrar call below doesn't run under it.
    std::lock_guard lock(error_mutex_);
    last_error_ = error;
  }
  return {sm_status(), error};
}

std::pair<SmStatus, std::optional<std::string>> Auditor::unregister_auditor() {
  std::optional<std::string> error;
  if (auto failed = registrar_->unregister_daemon();
      failed && failed->code != platform::kRegistrarNotFound) {
    error = fmt::format("{} ({})", failed->text, failed->code);
  }
  return {sm_status(), error};
}

void Auditor::open_login_items() {
  registrar_->open_login_items();
}

void Auditor::open_full_disk_access() {
  registrar_->open_full_disk_access(places().app);
}

void Auditor::mark_registration_now() {
  // The clock is replaceable, so it is called before the lock is taken and no foreign code runs
  // under the mutex.
  const auto now = clock_();
  std::lock_guard lock(moment_mutex_);
  last_registration_ = now;
}

bool Auditor::registration_recent() const {
  std::optional<std::chrono::steady_clock::time_point> moment;
  {
    std::lock_guard lock(moment_mutex_);
    moment = last_registration_;
  }
  // Without a mark nothing is recent. With one, 24.9 s is floored to 24 and still counts, while
  // exactly 25 s ends the window.
  if (!moment) return false;
  // Whole seconds, as a person counts them.
  return std::chrono::floor<std::chrono::seconds>(clock_() - *moment) < kRecentRegistration;
}

std::optional<std::string> Auditor::registration_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

void Auditor::clear_registration_error() {
  std::lock_guard lock(error_mutex_);
  last_error_.reset();
}

std::vector<std::string> Auditor::sm_calls() const {
  // Only the dry run keeps a list of calls; with the system's registrar the answer is empty.
  if (auto* dry = dynamic_cast<platform::DryRunRegistrar*>(registrar_.get())) return dry->calls();
  return {};
}

json collector_status(Auditor& auditor, const Audit& audit, settings::Settings& settings) {
  CollectorInputs facts;
  facts.status = auditor.status_in_use();
  facts.setting = settings::settings_get_str(settings, "audit_collector");
  // Copies the report while the temporary guard holds the lock, which is released at the end of
  // the statement. The socket is read the same way next, so the two locks are not held together.
  facts.helper = *audit.helper_status()->lock();
  const std::string socket = *audit.helper_socket()->lock();
  facts.custom_socket = socket != kDefaultHelperSocket;
  facts.os_supported = auditor.os_supported();
  facts.recent_registration = auditor.registration_recent();
  const AuditorPlaces places = auditor.places();
  facts.description_present = places.description_present;
  facts.binary_present = places.binary.has_value();
  facts.app = places.app;
  facts.legacy = !facts.custom_socket && legacy_auditor_installed(auditor.legacy_root());
  facts.regrant = settings::settings_get(settings, "audit_regrant_fda") == json(true);
  facts.register_error = auditor.registration_error();
  CollectorView view = collector_status_value(facts);
  // If this write fails the setting stays true, and the next status asks for the clearing again.
  if (view.clear_regrant) (void)settings::settings_set(settings, "audit_regrant_fda", false);
  // A member of a local isn't moved on return by itself; without the move the whole object would
  // be copied.
  return std::move(view.value);
}

std::expected<json, std::string> enable_detailed_logging(Auditor& auditor, const Audit& audit,
                                                         settings::Settings& settings) {
  // Stored first, so a failed write leaves the registration untouched. When the registration fails
  // instead, the choice stays on the helper and later statuses can show the kept error.
  if (auto stored = settings::settings_set(settings, "audit_collector", "helper"); !stored) {
    return std::unexpected(stored.error());
  }
  // On an unsupported system or without the description file the registration is skipped without
  // an error, and the returned status tells the person why.
  if (!installed(auditor.sm_status()) && auditor.os_supported() &&
      auditor.places().description_present) {
    if (auto [status, error] = auditor.register_auditor(); error) {
      return std::unexpected(*error);
    }
  }
  return collector_status(auditor, audit, settings);
}

std::expected<json, std::string> disable_detailed_logging(Auditor& auditor, const Audit& audit,
                                                          settings::Settings& settings) {
  if (auto stored = settings::settings_set(settings, "audit_collector", "default"); !stored) {
    return std::unexpected(stored.error());
  }
  // Unregistering doesn't touch the kept error, so it is cleared here; otherwise an old failure
  // could show again once the helper is chosen anew.
  auditor.clear_registration_error();
  // NotFound and Unknown also go on to unregister, where the registrar's not-found code counts as
  // success.
  if (auditor.places().description_present && auditor.sm_status() != SmStatus::NotRegistered) {
    if (auto [status, error] = auditor.unregister_auditor(); error) {
      return std::unexpected(*error);
    }
  }
  return collector_status(auditor, audit, settings);
}

}  // namespace ot::audit
