// `Vms`, what the program knows of the person's Linux VMs: the VM root and its layout, the last
// status of each VM, the runner children it started and the VMs being started or suspended.
// Any thread: each map and set has its own lock and no operation holds two at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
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

class Vms final : public terminals::VmHost {
 public:
  // app receives the vm-state events; none in tests that only look at the files.
  Vms(shell::App* app, std::filesystem::path root);

  std::filesystem::path vm_root() const override { return root_; }
  void ensure_vm_started(const VmSpec& spec) override;
  bool knows_vm(const std::string& id) const override;

  // Stamps "id", writes status.json (best effort), keeps the record and tells every window.
  void set_vm_status(std::string_view id, nlohmann::json status);
  nlohmann::json vm_status_of(std::string_view id) const;
  void forget_vm_status(std::string_view id);

  // The runner children: registration replaces (without killing) one under the same id.
  void register_runner(const std::string& id, pid_t pid);
  bool vm_runner_alive(std::string_view id) const;
  // Drops the registration only when it is still this pid (a newer runner stays).
  void forget_runner(std::string_view id, pid_t pid);
  void kill_vm_runner(std::string_view id);
  std::vector<std::string> vm_runner_ids() const;
  bool vm_runners_exited() const;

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
  mutable std::mutex statuses_mutex_;
  std::map<std::string, nlohmann::json, std::less<>> statuses_;
  // A child reaped by a poll keeps its entry, marked, so its pid is never signalled again.
  struct RunnerChild {
    pid_t pid = -1;
    bool ended = false;
  };
  mutable std::mutex runners_mutex_;
  mutable std::map<std::string, RunnerChild, std::less<>> runners_;
  mutable std::mutex starting_mutex_;
  std::set<std::string, std::less<>> starting_;
  mutable std::mutex suspending_mutex_;
  std::set<std::string, std::less<>> suspending_;
};

}  // namespace ot::vm
