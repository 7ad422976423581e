// The system's registration of the audit helper as a root daemon: its status, registering and
// unregistering it, and the system's pages where the person allows it. Each operation may run a
// system tool and wait for it, so callers keep them off the main thread, except the two pages.
// Any thread; used by src/audit/audit_helper only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::platform {

// The daemon's registration as the system reports it.
enum class DaemonStatus : std::uint8_t {
  NotRegistered = 0,
  Enabled = 1,
  RequiresApproval = 2,
  NotFound = 3,
  Unknown = 4,
};

// A failed registration: the system's code and its sentence.
struct RegistrarError {
  int code = 0;
  std::string text;
  bool operator==(const RegistrarError&) const = default;
};

// The codes the caller treats apart; every other failure carries kRegistrarFailed.
inline constexpr int kRegistrarFailed = 2;
inline constexpr int kRegistrarUnsigned = 3;       // the program's signature isn't accepted
inline constexpr int kRegistrarNotFound = 6;       // unregistering a daemon that isn't there
inline constexpr int kRegistrarLaunchDenied = 11;  // the person said no; approval follows
inline constexpr int kRegistrarAlreadyRegistered = 12;

class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual DaemonStatus status() = 0;
  virtual std::optional<RegistrarError> register_daemon() = 0;
  virtual std::optional<RegistrarError> unregister_daemon() = 0;
  // The system's page where the person allows the daemon; started without waiting.
  virtual void open_login_items() = 0;
  // The system's page where the person grants the daemon full disk access, with the daemon's
  // program shown beside it when there is one; started without waiting.
  virtual void open_full_disk_access(const std::optional<std::filesystem::path>& program) = 0;
};

// Test runs: nothing reaches the system. The status is OT_SM_FAKE_STATUS read afresh each time
// ("not_registered", "enabled", "requires_approval" or "not_found"; unset or not UTF-8 counts as
// "not_found", any other word as unknown), and every other operation succeeds and is recorded
// by name: "register", "unregister", "open_login_items", "open_fda".
class DryRunRegistrar final : public Registrar {
 public:
  DaemonStatus status() override;
  std::optional<RegistrarError> register_daemon() override;
  std::optional<RegistrarError> unregister_daemon() override;
  void open_login_items() override;
  void open_full_disk_access(const std::optional<std::filesystem::path>& program) override;

  // The operations done so far, in order; never cleared.
  std::vector<std::string> calls() const;

 private:
  void record(std::string name);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The fake status word's reading (none: unset), shared by the dry run and its tests.
DaemonStatus daemon_status_from_word(std::optional<std::string_view> word);

// The file that describes the daemon to the system, as the install puts it beside the programs.
std::string_view daemon_description_name();

// Whether this system can run the registered daemon at all.
bool daemon_system_supported();

// What the systemd registrar watches before it asks systemctl again: the folders whose change
// can change the answer, and how long an answer is kept at most.
struct SystemdWatch {
  std::vector<std::filesystem::path> paths;
  std::chrono::milliseconds max_age{0};
  static SystemdWatch system();
};

// This system's registrar. description: the daemon's description file; tool: the system
// program that registers it (its usual place when none); watch: for the systemd registrar's
// tests (the system's folders when none).
std::unique_ptr<Registrar> system_registrar(std::filesystem::path description,
                                            std::optional<std::filesystem::path> tool = {},
                                            std::optional<SystemdWatch> watch = {});

}  // namespace ot::platform
