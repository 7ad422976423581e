/*
 * Takes a start request through its stages on detached threads. ensure_vm_started either sends the
 * request to wait behind a suspend or claims the id in Vms' starting set and launches
 * vm_run_thread. That thread readies the folder and its socket paths, spawns the runner, registers
 * it and gives its output to a watcher. A claim must end in register_started_runner or
 * end_starting, or later starts of that VM are turned away. Failures end up as an "error" status,
 * since no caller waits for a result.
 */
#include "vm/vm_start.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/file_io.hpp"
#include "core/json_file.hpp"
#include "core/report.hpp"
#include "platform/link_facts.hpp"
#include "platform/proc_facts.hpp"
#include "platform/runner_children.hpp"
#include "vm/vm_supervision.hpp"
#include "vm/vms.hpp"

namespace ot::vm {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kNoRunner =
    "this build of Ombrel has no VM helper (the ombrel-vm program wasn't built into this copy "
    "of the application)";

// fs::status follows links, so a link to a regular file counts; a missing path, a folder or an
// empty file doesn't.
bool usable_program(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, error);
  return !error && size > 0;
}

// False when no thread could be made; the caller then undoes what it entered.
template <typename Body>
bool start_thread(Body body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error& error) {
    core::report("vm", std::string("couldn't start a thread: ") + error.what());
    return false;
  }
}

}  // namespace

std::expected<void, std::string> point_vm_sockets_here(const fs::path& folder,
                                                       std::string_view id) {
  const fs::path file = folder / "config.json";
  auto text = core::read_regular_file(file, 1 << 20);
  if (!text) return {};  // the runner reports an unreadable config.json itself
  // With exceptions turned off, bad JSON gives a discarded value, which the object test below
  // turns away.
  json config = json::parse(*text, nullptr, false);
  if (!config.is_object()) return {};
  bool changed = false;
  auto point = [&](const char* key, const fs::path& wanted) {
    auto it = config.find(key);
    // An absent or non-string key is left alone, and an equal path doesn't set changed, so a
    // config that is already right isn't rewritten.
    if (it == config.end() || !it->is_string() || *it == wanted.string()) return;
    *it = wanted.string();
    changed = true;
  };
  point("control", vm_control_socket_path(id));
  point("relay", vm_relay_socket_path(id));
  if (!changed) return {};
  // The replace handler keeps dump from throwing on a string that isn't valid UTF-8.
  return core::write_text_file(file, config.dump(2, ' ', false, json::error_handler_t::replace),
                               0600);
}

std::optional<fs::path> vm_runner_path() {
  auto exe = platform::own_executable();
  if (!exe) return std::nullopt;
  const fs::path folder = fs::path(*exe).parent_path();
  if (usable_program(folder / "ombrel-vm")) return folder / "ombrel-vm";
  // Run from the build tree: build/src/app/ombrel-terminal beside build/vm-runner/ombrel-vm.
  if (folder.filename() == "app" && folder.parent_path().filename() == "src") {
    // For /b/src/app/ombrel-terminal the folder is /b/src/app, two parents up is /b, and the
    // result is /b/vm-runner/ombrel-vm.
    const fs::path built = folder.parent_path().parent_path() / "vm-runner" / "ombrel-vm";
    if (usable_program(built)) return built;
  }
  return std::nullopt;
}

void ensure_vm_started(std::shared_ptr<Vms> vms, const VmSpec& spec) {
  if (vms->is_suspending(spec.id)) {
    // The lambda copies vms and spec, because the detached thread outlives this call and its
    // references.
    if (!start_thread([vms, spec] { vm_start_after_suspend(vms, spec); })) {
      vms->set_vm_status(spec.id, json{{"state", "error"}, {"error", "couldn't start a thread"}});
    }
    return;
  }
  // The test of the runners and the entry into starting are one step, so two calls never both
  // go on to start a runner for one VM.
  if (!vms->begin_start_unless_running(spec.id)) return;
  if (!start_thread([vms, spec] { vm_run_thread(vms, spec); })) {
    // The claim is given back here, as no vm_run_thread exists to do it.
    vms->end_starting(spec.id);
    vms->set_vm_status(spec.id, json{{"state", "error"}, {"error", "couldn't start a thread"}});
  }
}

// Polls until the suspend ends or behind_other has passed, then asks again from the top. If the
// suspend is still on by then, ensure_vm_started sees it and begins another wait, so a start never
// overtakes a suspend it can see.
void vm_start_after_suspend(std::shared_ptr<Vms> vms, VmSpec spec) {
  const VmLimits limits = vms->limits();
  const auto began = std::chrono::steady_clock::now();
  while (vms->is_suspending(spec.id) &&
         std::chrono::steady_clock::now() - began < limits.behind_other) {
    std::this_thread::sleep_for(limits.poll);
  }
  ensure_vm_started(std::move(vms), spec);
}

void vm_run_thread(std::shared_ptr<Vms> vms, VmSpec spec) {
  const std::string& id = spec.id;
  // Each early return carries the sentence that becomes the error status, so cleanup and reporting
  // stay in one place after the call.
  auto attempt = [&]() -> std::expected<void, std::string> {
    auto folder = vms->create_vm_folder(spec);
    if (!folder) return std::unexpected(folder.error());
    auto program = vms->runner_program();
    if (!program) return std::unexpected(std::string(kNoRunner));
    // Must come before the spawn, because the runner binds the paths it finds in config.json.
    if (auto pointed = point_vm_sockets_here(*folder, id); !pointed) {
      return std::unexpected(pointed.error());
    }
    std::error_code missing;
    const bool saved = fs::exists(fs::symlink_status(*folder / "state.vzvmsave", missing));
    // Published before the runner exists, so the watcher merges the runner's own events over this
    // state and not the reverse.
    vms->set_vm_status(id, json{{"state", saved ? "resuming" : "booting"}});
    auto runner = platform::start_with_output_pipe(program->string(), {"run", folder->string()});
    if (!runner) return std::unexpected(runner.error());
    // Registered before the watcher starts: the watcher's forget_runner must find this pid, or it
    // wouldn't reap the child.
    vms->register_started_runner(id, runner->pid);
    if (!start_thread([vms, id, runner = *runner] {
          vm_runner_watcher(vms, id, runner.pid, runner.output);
        })) {
      // Without a watcher nobody would see it end: stop it rather than leave it unwatched.
      platform::close_fd(runner->output);
      vms->kill_vm_runner(id);
      return std::unexpected(std::string("couldn't start a thread"));
    }
    return {};
  };
  auto outcome = attempt();
  // After a successful start the id has already left the starting set and this does nothing; after
  // a failure it frees the id before the error shows, so a new start can be admitted.
  vms->end_starting(id);
  if (!outcome) vms->set_vm_status(id, json{{"state", "error"}, {"error", outcome.error()}});
}

}  // namespace ot::vm
