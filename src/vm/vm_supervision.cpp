#include "vm/vm_supervision.hpp"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/child_process.hpp"
#include "platform/runner_children.hpp"
#include "platform/unix_socket.hpp"
#include "vm/vms.hpp"

namespace ot::vm {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadSize = 8 * 1024;

std::string trimmed(std::string_view text) {
  return std::string(core::trim_ascii_space(text));
}

// One event line merged into the status; false when reading must stop.
bool take_line(Vms& vms, const std::string& id, std::string line, json& last_published) {
  if (!core::is_utf8(line)) return false;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  json event = json::parse(line, nullptr, false);
  if (event.is_discarded()) return true;
  json status = vms.vm_status_of(id);
  if (event.is_object()) {
    for (auto& [key, value] : event.items()) status[key] = value;
  }
  if (status != last_published) {
    vms.set_vm_status(id, status);
    last_published = vms.vm_status_of(id);
  }
  return true;
}

}  // namespace

void vm_runner_watcher(std::shared_ptr<Vms> vms, std::string id, pid_t pid, int output) {
  json last_published = json::object();
  std::string pending;
  char buffer[kReadSize];
  bool reading = true;
  while (reading) {
    const long got = platform::read_fd(output, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; reading && (end = pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
      reading = take_line(*vms, id, pending.substr(start, end + 1 - start), last_published);
    }
    pending.erase(0, start);
  }
  // A last line without its line feed still counts.
  if (reading && !pending.empty()) take_line(*vms, id, pending, last_published);
  platform::close_fd(output);
  // Only this watcher's own runner leaves the registry: after a rollback a newer runner is
  // registered under the same id, and it must stay.
  if (vms->forget_runner(id, pid)) platform::wait_for_child(pid);
  vms->publish_runner_end(id, pid);
}

std::expected<std::string, std::string> vm_control(const Vms& vms, std::string_view id,
                                                   std::string_view command, int timeout_seconds) {
  auto socket = platform::connect_unix_socket(vm_control_socket_path(id));
  if (!socket) return std::unexpected("VM not running (" + socket.error() + ")");
  // Anyone of this user may bind the socket's path, a sandboxed program too; only the runner
  // this process started may answer for the VM.
  auto peer = platform::socket_peer(*socket);
  const auto runner = vms.runner_pid(id);
  if (!peer || !runner || peer->pid != *runner) {
    return std::unexpected(
        std::string("VM not running (its control socket isn't served by this VM's runner)"));
  }
  const auto limit = std::chrono::seconds(timeout_seconds);
  if (auto sent = platform::send_all(*socket, std::string(command) + "\n", limit); !sent) {
    return std::unexpected(sent.error());
  }
  // One deadline for the whole reply, so a server that trickles bytes can't hold the caller.
  const auto deadline = Clock::now() + limit;
  std::string reply;
  char buffer[512];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto got = platform::receive_some(*socket, buffer, sizeof buffer, left);
    if (!got || !*got || **got == 0) break;
    reply.append(buffer, **got);
  }
  if (!core::is_utf8(reply)) return std::string();
  return trimmed(reply);
}

void save_vms_for_quit(Vms& vms) {
  const auto ids = vms.vm_runner_ids();
  if (ids.empty()) return;
  for (const auto& id : ids) (void)vm_control(vms, id, "save", 2);
  const VmLimits limits = vms.limits();
  const auto deadline = Clock::now() + limits.quit_saving;
  while (Clock::now() < deadline && !vms.vm_runners_exited()) {
    std::this_thread::sleep_for(limits.poll);
  }
}

}  // namespace ot::vm
