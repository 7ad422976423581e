// The audit helper's registration as a system daemon and the collector status built from it:
// the process-wide `Auditor` (registrar, last registration moment and error), the status object
// and its states, and turning detailed logging on and off. Any thread; the registrar's calls
// block, so the main thread only builds the status. Callers: the audit commands, the `auditor`
// upkeep thread, the permissions checks and the audit log's info command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_state.hpp"
#include "audit/collector_choice.hpp"
#include "platform/registrar.hpp"

namespace ot::settings {
class Settings;
}

namespace ot::audit {

inline constexpr std::string_view kAuditorName = "Ombrel Terminal Auditor";
inline constexpr std::string_view kAuditorHelperId = "com.vantrel.ombrelterminal.audit-helper";
inline constexpr std::string_view kAuditorDaemonLabel = "com.vantrel.ombrelterminal.auditor";
inline constexpr std::string_view kAuditorProgram = "ombrel-audit-helper";
// The lowest helper protocol this version reads in full.
inline constexpr std::int64_t kAuditorVersion = 7;

enum class CollectorState : std::uint8_t {
  Off,
  Unavailable,
  Unsupported,
  NeedsApproval,
  Starting,
  NotRunning,
  NeedsFda,
  Restarting,
  On,
};

std::string_view sm_status_word(SmStatus status);
std::string_view collector_state_word(CollectorState state);
// The sentence the Options section and the permissions panel show for a state; regrant picks
// the longer Full Disk Access sentence.
std::string_view collector_line(CollectorState state, bool regrant);

// Any of OT_SMOKE, OT_SM_DRY_RUN and OT_AUDIT_HELPER_SOCK set and not empty: nothing reaches
// the system's registration then.
bool is_test_run();

// The system version's text as the kernel reports it (its bytes, a closing NUL included): its
// number before the first "." is 14 or more.
bool macos_version_at_least_14(std::string_view version_bytes);

// Where the auditor's pieces are for a program running from program_folder. There is no
// application bundle here, so no auditor app: the helper program and the daemon's description
// file are looked for beside the program.
struct AuditorPlaces {
  std::optional<std::filesystem::path> app;
  std::optional<std::filesystem::path> binary;
  bool description_present = false;
};
AuditorPlaces auditor_places(const std::filesystem::path& program_folder);

// What an earlier manual install left under root (the system's root outside tests).
bool legacy_auditor_installed(const std::filesystem::path& root);

// Everything the collector status is decided from.
struct CollectorInputs {
  std::optional<std::string> setting;  // the stored `audit_collector` text
  SmStatus status = SmStatus::Unknown;
  bool custom_socket = false;
  bool os_supported = true;
  HelperStatus helper;
  bool recent_registration = false;
  bool description_present = false;
  bool binary_present = false;
  bool legacy = false;   // a legacy install exists (looked at for the default socket only)
  bool regrant = false;  // the stored `audit_regrant_fda` is true
  std::optional<std::string> register_error;
  std::optional<std::filesystem::path> app;
};

struct CollectorView {
  nlohmann::json value;  // the 30-key status object
  CollectorState state = CollectorState::Off;
  bool clear_regrant = false;  // the daemon now runs current: `audit_regrant_fda` goes false
};

// The status object for these facts: a pure function.
CollectorView collector_status_value(const CollectorInputs& facts);

// The process's registration state, made once at set-up and looked up by type.
class Auditor {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::shared_ptr<platform::Registrar> registrar;
    std::filesystem::path program_folder;
    bool os_supported = true;
    std::filesystem::path legacy_root = "/";
    Clock clock = [] { return std::chrono::steady_clock::now(); };
  };
  explicit Auditor(Options options);
  Auditor(const Auditor&) = delete;
  Auditor& operator=(const Auditor&) = delete;

  // The dry run in test runs, else this system's registrar; the running program's folder.
  static std::shared_ptr<Auditor> for_this_process();

  // Reads the status afresh and keeps it in the cached status.
  SmStatus sm_status();
  // The cached status, or a fresh read when none is kept.
  SmStatus status_in_use();
  // Registers the daemon; answers the status read afterwards and the sentence of a failure
  // that left it neither enabled nor awaiting approval (kept as the last registration error).
  std::pair<SmStatus, std::optional<std::string>> register_auditor();
  // Unregisters it; a daemon that isn't there is no failure. Leaves the last error alone.
  std::pair<SmStatus, std::optional<std::string>> unregister_auditor();
  void open_login_items();
  void open_full_disk_access();

  // The post-terms start-up's mark: a helper not yet connected reads as starting for 25 s.
  void mark_registration_now();
  bool registration_recent() const;
  std::optional<std::string> registration_error() const;
  void clear_registration_error();

  // What test runs recorded instead of asking the system, in order.
  std::vector<std::string> sm_calls() const;

  AuditorPlaces places() const { return auditor_places(program_folder_); }
  bool os_supported() const { return os_supported_; }
  const std::filesystem::path& legacy_root() const { return legacy_root_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  const std::shared_ptr<platform::Registrar> registrar_;
  const std::filesystem::path program_folder_;
  const bool os_supported_;
  const std::filesystem::path legacy_root_;
  const Clock clock_;
  mutable std::mutex moment_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_registration_;
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
};

// The collector status object. Stores `audit_regrant_fda` = false once the daemon runs a
// current version on the default socket (a failed store is ignored).
nlohmann::json collector_status(Auditor& auditor, const Audit& audit, settings::Settings& settings);

// Chooses the helper and registers the daemon when it isn't yet; answers the status or the
// first failure's sentence. Blocking; the caller checks the terms first.
std::expected<nlohmann::json, std::string> enable_detailed_logging(Auditor& auditor,
                                                                   const Audit& audit,
                                                                   settings::Settings& settings);
// Chooses the default collector and unregisters the daemon when it is registered.
std::expected<nlohmann::json, std::string> disable_detailed_logging(Auditor& auditor,
                                                                    const Audit& audit,
                                                                    settings::Settings& settings);

}  // namespace ot::audit
