// `Vms`, what the program knows of the person's Linux VMs: the VM root and its layout, the last
// status of each VM, the runner children it started and the VMs being started or suspended.
// Any thread: each map and set has its own lock and no operation holds two at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "terminals/terminal_hooks.hpp"
#include "vm/vm_spec.hpp"

namespace ot::vm {

// root/vms/<id>; the id isn't checked.
std::filesystem::path vm_dir(const std::filesystem::path& root, std::string_view id);
// The runner's sockets, in the person's private socket folder (vm_socket_folder).
std::filesystem::path vm_control_socket_path(std::string_view id);
std::filesystem::path vm_relay_socket_path(std::string_view id);
// The folder's last component (invalid UTF-8 replaced); empty when there is none.
std::string vm_id_of_dir(const std::filesystem::path& folder);
// The first eight characters, fewer for a shorter id: the guest's host name uses it.
std::string vm_id_prefix(std::string_view id);
// Allocated space of the path and everything below a real folder; links aren't followed and
// unreadable entries count 0.
std::uint64_t disk_usage(const std::filesystem::path& path);

struct Checkpoint {
  std::string name;
  std::optional<std::int64_t> when;  // ms since 1970
  bool operator==(const Checkpoint&) const = default;
};
// Complete checkpoints (state and disk both present), newest first, unknown times last.
std::vector<Checkpoint> vm_checkpoints_of(const std::filesystem::path& root, std::string_view id);
nlohmann::json checkpoints_json(const std::vector<Checkpoint>& list);

// OT_VM_ROOT when set, else the data folder.
std::filesystem::path default_vm_root();

class Vms;

// Makes the VM's folder from its spec when it is missing and answers the folder, or the
// sentence that says why it couldn't. The VM creator fills this at set-up.
using VmCreator =
    std::function<std::expected<std::filesystem::path, std::string>(Vms&, const VmSpec&)>;

// How long the start, the suspend and the quit wait. Tests shorten them; people never do.
struct VmLimits {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds behind_other{std::chrono::seconds(900)};  // a start or a suspend
  std::chrono::milliseconds saving{std::chrono::seconds(180)};
  std::chrono::milliseconds quit_saving{std::chrono::seconds(120)};
};

class Vms final : public terminals::VmHost, public std::enable_shared_from_this<Vms> {
 public:
  // app receives the vm-state events; none in tests that only look at the files.
  Vms(shell::App* app, std::filesystem::path root);

  std::filesystem::path vm_root() const override { return root_; }
  void ensure_vm_started(const VmSpec& spec) override;
  bool knows_vm(const std::string& id) const override;
  shell::App* app() const { return app_; }

  // The creator of missing VM folders. Without one, only a VM whose folder exists starts.
  void set_vm_creator(VmCreator creator);
  std::expected<std::filesystem::path, std::string> create_vm_folder(const VmSpec& spec);
  // The runner program: vm_runner_path() unless one was set (tests start a built runner).
  void set_runner_program(std::optional<std::filesystem::path> program);
  std::optional<std::filesystem::path> runner_program() const;
  void set_limits(const VmLimits& limits);
  VmLimits limits() const;

  // Stamps "id", writes status.json (best effort), keeps the record and tells every window.
  void set_vm_status(std::string_view id, nlohmann::json status);
  nlohmann::json vm_status_of(std::string_view id) const;
  void forget_vm_status(std::string_view id);

  // The runner children: registration replaces (without killing) one under the same id.
  void register_runner(const std::string& id, pid_t pid);
  bool vm_runner_alive(std::string_view id) const;
  // Drops the registration only when it is still this pid (a newer runner stays). True when
  // the child is then the caller's to reap (it wasn't reaped by a poll).
  bool forget_runner(std::string_view id, pid_t pid);
  std::optional<pid_t> runner_pid(std::string_view id) const;
  // The end of runner pid's output: "stopped" unless it saved or failed, published unless a
  // newer runner of the VM is registered or starting (that one's status is the news).
  void publish_runner_end(const std::string& id, pid_t pid);
  void kill_vm_runner(std::string_view id);
  std::vector<std::string> vm_runner_ids() const;
  bool vm_runners_exited() const;

  // Enters the id into starting unless it is starting already or its runner is registered,
  // as one step against register_started_runner: one VM never gets two runners.
  bool begin_start_unless_running(const std::string& id);
  // Registers the new runner and takes the id out of starting, as one step.
  void register_started_runner(const std::string& id, pid_t pid);

  // Starting and suspending: inserting answers false when the id was already there.
  bool begin_starting(const std::string& id);
  void end_starting(std::string_view id);
  bool is_starting(std::string_view id) const;
  bool begin_suspending(const std::string& id);
  void end_suspending(std::string_view id);
  bool is_suspending(std::string_view id) const;

 private:
  shell::App* app_;
  const std::filesystem::path root_;
  mutable std::mutex setup_mutex_;
  VmCreator creator_;
  std::optional<std::filesystem::path> runner_program_;
  VmLimits limits_;
  mutable std::mutex statuses_mutex_;
  std::map<std::string, nlohmann::json, std::less<>> statuses_;
  // A child reaped by a poll keeps its entry, marked, so its pid is never signalled again.
  struct RunnerChild {
    pid_t pid = -1;
    bool ended = false;
  };
  mutable std::mutex runners_mutex_;
  mutable std::map<std::string, RunnerChild, std::less<>> runners_;
  // Taken before runners_mutex_ where both are held (starting a runner); never the other way.
  mutable std::mutex starting_mutex_;
  std::set<std::string, std::less<>> starting_;
  mutable std::mutex suspending_mutex_;
  std::set<std::string, std::less<>> suspending_;
};

}  // namespace ot::vm
