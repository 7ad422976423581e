/*
 * Holds the shared record of the VMs: their folders and checkpoints on disk, the last status of
 * each, the runner children, and the ids being started or suspended. A start enters an id with
 * begin_start_unless_running, and register_started_runner moves it to the runners. The watcher
 * later takes it out with forget_runner and reports through publish_runner_end. Status changes go
 * through set_vm_status, which writes the file, updates the map and emits the event. Where locks
 * nest, starting_mutex_ comes first, and the runners or statuses lock is taken inside it.
 */
#include "vm/vms.hpp"

#include <algorithm>
#include <fstream>
#include <utility>

#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/link_facts.hpp"
#include "platform/vm_machine_sockets.hpp"
#include "vm/vm_start.hpp"

namespace ot::vm {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using core::ascii_lower;

constexpr std::string_view kStateEnding = ".vzvmsave";

}  // namespace

fs::path vm_dir(const fs::path& root, std::string_view id) {
  return root / "vms" / std::string(id);
}

fs::path vm_control_socket_path(std::string_view id) {
  return platform::vm_socket_folder() / ("ovm-" + std::string(id) + ".sock");
}

fs::path vm_relay_socket_path(std::string_view id) {
  return platform::vm_socket_folder() / ("ovs-" + std::string(id) + ".sock");
}

// A path with a trailing slash has an empty last component, so "vms/abc/" gives an empty id where
// "vms/abc" gives "abc".
std::string vm_id_of_dir(const fs::path& folder) {
  return core::to_utf8_lossy(folder.filename().string());
}

std::string vm_id_prefix(std::string_view id) {
  return std::string(id.substr(0, std::min<std::size_t>(8, id.size())));
}

// Adds the entry's own allocation to that of its children, recursively. It counts allocated and
// not apparent size, so a sparse disk image weighs only what it occupies.
std::uint64_t disk_usage(const fs::path& path) {
  auto facts = platform::link_facts(path);
  if (!facts) return 0;
  std::uint64_t total = facts->allocated_bytes;
  if (!facts->is_folder) return total;
  std::error_code error;
  // The error_code overloads don't throw on a failed read; the walk of this folder then ends and
  // the total so far stands.
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    total += disk_usage(it->path());
  }
  return total;
}

// Finds state files and keeps those with a matching disk: "a.vzvmsave" is listed as "a" only if
// "a.disk" lies beside it. A missing checkpoints folder gives an empty list.
std::vector<Checkpoint> vm_checkpoints_of(const fs::path& root, std::string_view id) {
  const fs::path folder = vm_dir(root, id) / "checkpoints";
  std::vector<Checkpoint> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string file = core::to_utf8_lossy(it->path().filename().string());
    if (!file.ends_with(kStateEnding)) continue;
    std::string name = file.substr(0, file.size() - kStateEnding.size());
    std::error_code missing;
    // The disk's name is built from the entry's own bytes, so a name that isn't UTF-8 still
    // finds its partner.
    const std::string raw = it->path().filename().string();
    const fs::path disk = folder / (raw.substr(0, raw.size() - kStateEnding.size()) + ".disk");
    if (!fs::exists(fs::symlink_status(disk, missing))) continue;
    auto facts = platform::link_facts(it->path());
    found.push_back({std::move(name), facts ? facts->modified_ms : std::nullopt});
  }
  // Two entries without a time compare as equal, which keeps the order consistent for the sort.
  // Times 5, none, 9 come out as 9, 5, none.
  std::stable_sort(found.begin(), found.end(), [](const Checkpoint& a, const Checkpoint& b) {
    if (a.when && b.when) return *a.when > *b.when;
    return a.when.has_value() && !b.when.has_value();
  });
  return found;
}

json checkpoints_json(const std::vector<Checkpoint>& list) {
  json out = json::array();
  for (const auto& c : list) {
    out.push_back(json{{"name", c.name}, {"when", c.when ? json(*c.when) : json(nullptr)}});
  }
  return out;
}

fs::path default_vm_root() {
  if (auto root = core::env_utf8_nonempty("OT_VM_ROOT")) return fs::path(*root);
  return core::data_dir();
}

Vms::Vms(shell::App* app, fs::path root) : app_(app), root_(std::move(root)) {}

// shared_from_this needs the object to be owned by a shared_ptr already; otherwise it throws. The
// start threads hold that pointer, which keeps Vms alive while they run.
void Vms::ensure_vm_started(const VmSpec& spec) {
  vm::ensure_vm_started(shared_from_this(), spec);
}

void Vms::set_vm_creator(VmCreator creator) {
  std::lock_guard lock(setup_mutex_);
  creator_ = std::move(creator);
}

// Uses the creator when one is set; without one, a folder counts as ready only if it holds a
// config.json.
std::expected<fs::path, std::string> Vms::create_vm_folder(const VmSpec& spec) {
  VmCreator creator;
  {
    // Copied out so the creator runs unlocked: it receives this object and may call limits() or
    // runner_program(), which take the same non-recursive mutex.
    std::lock_guard lock(setup_mutex_);
    creator = creator_;
  }
  if (creator) return creator(*this, spec);
  const fs::path folder = vm_dir(root_, spec.id);
  std::error_code missing;
  if (fs::exists(fs::symlink_status(folder / "config.json", missing))) return folder;
  return std::unexpected(std::string("creating Linux VMs isn't available in this version"));
}

void Vms::set_runner_program(std::optional<fs::path> program) {
  std::lock_guard lock(setup_mutex_);
  runner_program_ = std::move(program);
}

std::optional<fs::path> Vms::runner_program() const {
  {
    std::lock_guard lock(setup_mutex_);
    if (runner_program_) return runner_program_;
  }
  // Reached with the lock released, so the file system lookups don't hold up other users of the
  // set-up fields.
  return vm_runner_path();
}

void Vms::set_limits(const VmLimits& limits) {
  std::lock_guard lock(setup_mutex_);
  limits_ = limits;
}

VmLimits Vms::limits() const {
  std::lock_guard lock(setup_mutex_);
  return limits_;
}

// Looks through runners, starting ids and statuses in turn, ignoring ASCII case, so "VM-A" finds
// "vm-a". Keys are copied under each lock and compared after it is released, so no two of these
// locks are held together.
bool Vms::knows_vm(const std::string& id) const {
  const std::string wanted = ascii_lower(id);
  auto names = [&](const auto& keys) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& key) { return ascii_lower(key) == wanted; });
  };
  std::vector<std::string> keys;
  {
    std::lock_guard lock(runners_mutex_);
    for (const auto& [key, pid] : runners_) keys.push_back(key);
  }
  if (names(keys)) return true;
  {
    std::lock_guard lock(starting_mutex_);
    keys.assign(starting_.begin(), starting_.end());
  }
  if (names(keys)) return true;
  keys.clear();
  {
    std::lock_guard lock(statuses_mutex_);
    for (const auto& [key, status] : statuses_) keys.push_back(key);
  }
  return names(keys);
}

// A status that isn't an object is replaced by an empty one, and "id" is overwritten, so the
// record carries the id it is stored under. The event goes out even when nothing changed; callers
// that want only changes compare first, as the watcher does.
void Vms::set_vm_status(std::string_view id, json status) {
  if (!status.is_object()) status = json::object();
  status["id"] = std::string(id);
  const std::string text = status.dump(-1, ' ', false, json::error_handler_t::replace);
  {
    // Truncate and write in place: a reader polling the file never finds it missing.
    std::ofstream out(vm_dir(root_, id) / "status.json", std::ios::binary | std::ios::trunc);
    // A failed open is passed over, for instance when the VM's folder doesn't exist yet; the map
    // and the event still carry the status.
    if (out) out << text;
  }
  {
    std::lock_guard lock(statuses_mutex_);
    statuses_.insert_or_assign(std::string(id), status);
  }
  if (app_ != nullptr) app_->emit_all("vm-state", status);
}

// Returns a copy, so callers may edit it and hand it back to set_vm_status. An id without a record
// reads as "stopped".
json Vms::vm_status_of(std::string_view id) const {
  {
    std::lock_guard lock(statuses_mutex_);
    if (auto it = statuses_.find(id); it != statuses_.end()) return it->second;
  }
  return json{{"id", std::string(id)}, {"state", "stopped"}};
}

// Clears the record in memory only: status.json stays and no event is sent.
void Vms::forget_vm_status(std::string_view id) {
  std::lock_guard lock(statuses_mutex_);
  if (auto it = statuses_.find(id); it != statuses_.end()) statuses_.erase(it);
}

void Vms::register_runner(const std::string& id, pid_t pid) {
  std::lock_guard lock(runners_mutex_);
  runners_.insert_or_assign(id, RunnerChild{pid, false});
}

bool Vms::vm_runner_alive(std::string_view id) const {
  std::lock_guard lock(runners_mutex_);
  return runners_.find(id) != runners_.end();
}

bool Vms::forget_runner(std::string_view id, pid_t pid) {
  std::lock_guard lock(runners_mutex_);
  auto it = runners_.find(id);
  if (it == runners_.end() || it->second.pid != pid) return false;
  // False also when vm_runners_exited has already reaped the child; waiting for that pid again
  // would be wrong.
  const bool unreaped = !it->second.ended;
  runners_.erase(it);
  return unreaped;
}

std::optional<pid_t> Vms::runner_pid(std::string_view id) const {
  std::lock_guard lock(runners_mutex_);
  if (auto it = runners_.find(id); it != runners_.end()) return it->second.pid;
  return std::nullopt;
}

// Run by the watcher after forget_runner, so normally no entry is left and the end is published;
// an entry with another pid belongs to a newer runner and stops it.
void Vms::publish_runner_end(const std::string& id, pid_t pid) {
  // Held through the publication, so a start can't publish between the test and it.
  std::lock_guard starting(starting_mutex_);
  // Whatever set_vm_status reaches from here runs with starting_mutex_ held and must not take it
  // again.
  if (starting_.contains(id)) return;
  {
    std::lock_guard runners(runners_mutex_);
    if (auto it = runners_.find(id); it != runners_.end() && it->second.pid != pid) return;
  }
  json status = vm_status_of(id);
  const json state = status.value("state", json());
  // A missing state reads as null and becomes "stopped" too; "saved" and "error" stay, as they say
  // more about how the run ended.
  if (state != "saved" && state != "error") status["state"] = "stopped";
  set_vm_status(id, status);
}

// Holds starting_mutex_ across both tests and the insert. register_started_runner takes the same
// lock, so an id can't slip from starting to registered between the two tests.
bool Vms::begin_start_unless_running(const std::string& id) {
  std::lock_guard starting(starting_mutex_);
  if (starting_.contains(id)) return false;
  {
    std::lock_guard runners(runners_mutex_);
    if (runners_.find(id) != runners_.end()) return false;
  }
  starting_.insert(id);
  return true;
}

void Vms::register_started_runner(const std::string& id, pid_t pid) {
  std::lock_guard starting(starting_mutex_);
  {
    std::lock_guard runners(runners_mutex_);
    // Added to the runners before it leaves starting, both under starting_mutex_, so
    // begin_start_unless_running finds the id in one of the two.
    runners_.insert_or_assign(id, RunnerChild{pid, false});
  }
  if (auto it = starting_.find(id); it != starting_.end()) starting_.erase(it);
}

// The entry is erased here, so the watcher's later forget_runner answers false and the child isn't
// waited for twice.
void Vms::kill_vm_runner(std::string_view id) {
  // The lock stays held through the wait, so nobody registers or tests the id in between.
  std::lock_guard lock(runners_mutex_);
  auto it = runners_.find(id);
  if (it == runners_.end()) return;
  const RunnerChild child = it->second;
  runners_.erase(it);
  // An ended child has been reaped and the system may have reused its pid, so it gets no signal.
  if (!child.ended) platform::kill_and_reap(child.pid);
}

std::vector<std::string> Vms::vm_runner_ids() const {
  std::lock_guard lock(runners_mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, pid] : runners_) ids.push_back(id);
  return ids;
}

// Const to callers, yet it records what it learns: the poll reaps an ended child, and the mark in
// the mutable map keeps it from being polled again. With no runners it answers true.
bool Vms::vm_runners_exited() const {
  std::lock_guard lock(runners_mutex_);
  bool all = true;
  for (auto& [id, child] : runners_) {
    if (!child.ended) child.ended = platform::child_has_ended(child.pid);
    // No early exit: one running child doesn't keep the others from being polled in the same pass.
    all = all && child.ended;
  }
  return all;
}

bool Vms::begin_starting(const std::string& id) {
  std::lock_guard lock(starting_mutex_);
  return starting_.insert(id).second;
}

// Does nothing for an absent id, so vm_run_thread can call it after success and failure alike.
void Vms::end_starting(std::string_view id) {
  std::lock_guard lock(starting_mutex_);
  if (auto it = starting_.find(id); it != starting_.end()) starting_.erase(it);
}

bool Vms::is_starting(std::string_view id) const {
  std::lock_guard lock(starting_mutex_);
  return starting_.find(id) != starting_.end();
}

// Suspending has its own set and lock, so entering here doesn't test whether the VM is starting.
// Pair it with end_suspending, since starts of this id wait while the entry stands.
bool Vms::begin_suspending(const std::string& id) {
  std::lock_guard lock(suspending_mutex_);
  return suspending_.insert(id).second;
}

void Vms::end_suspending(std::string_view id) {
  std::lock_guard lock(suspending_mutex_);
  if (auto it = suspending_.find(id); it != suspending_.end()) suspending_.erase(it);
}

bool Vms::is_suspending(std::string_view id) const {
  std::lock_guard lock(suspending_mutex_);
  return suspending_.find(id) != suspending_.end();
}

}  // namespace ot::vm
