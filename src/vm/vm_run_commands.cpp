/*
 * Acts on a VM by three routes: control messages to its runner for suspend and checkpoint, files
 * in its folder for rollback, and ssh into its guest to end a terminal. The handlers that name a
 * VM fetch the shared Vms state and the id first, so a bad call ends before anything is touched.
 * Suspend and rollback both bring the runner down, one by asking it to save, the other by killing
 * it and then starting it again from spec.json. Waits poll and sleep on the calling thread.
 */
#include "vm/vm_run_commands.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "ipc/state.hpp"
#include "platform/runner_children.hpp"
#include "vm/run_checked.hpp"
#include "vm/vm_commands.hpp"
#include "vm/vm_ssh.hpp"
#include "vm/vm_start.hpp"
#include "vm/vm_supervision.hpp"
#include "vm/vms.hpp"

namespace ot::vm {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCopyProgram = "/bin/cp";

// Explicit ASCII ranges: no locale plays a part, and no byte of a multi-byte UTF-8 character
// passes.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The limit counts characters kept, not read: "a b/c" with limit 2 gives "ab". A limit of npos is
// never reached.
std::string kept_name_chars(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    if (out.size() == limit) break;
    if (name_char(c)) out += c;
  }
  return out;
}

// A copy-on-write clone or nothing: a byte copy of a 20 GiB disk would fill the disk and take
// minutes, so a file system that can't share blocks makes the rollback fail instead.
std::expected<void, std::string> clone_file(const fs::path& from, const fs::path& to) {
  // "--" ends cp's options, so a path can't be read as one.
  auto run = run_checked(kCopyProgram, {"--reflink=always", "--", from.string(), to.string()});
  if (!run) return std::unexpected(run.error());
  return {};
}

// The error is for a file that can't be opened; an empty file gives an empty string.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code error(errno, std::generic_category());
    return std::unexpected(error.message());
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Having no runner program is the answer false, not an error.
std::expected<json, std::string> vm_available(const ipc::Call& call) {
  auto vms = ipc::state<Vms>(call, "vms");
  if (!vms) return std::unexpected(vms.error());
  return (*vms)->runner_program().has_value();
}

std::expected<json, std::string> vm_suspend(const ipc::Call& call) {
  auto vms = ipc::state<Vms>(call, "vms");
  if (!vms) return std::unexpected(vms.error());
  auto id = vm_id_argument(call);
  if (!id) return std::unexpected(id.error());
  Vms& v = **vms;
  const VmLimits limits = v.limits();
  // No return may come between this mark and end_suspending, or the VM would stay marked: a
  // failure is kept in answer instead.
  v.begin_suspending(*id);
  // A start under way registers its runner first; saving before that would miss it.
  const auto began = Clock::now();
  while (v.is_starting(*id) && Clock::now() - began < limits.behind_other) {
    std::this_thread::sleep_for(limits.poll);
  }
  // Null is the success answer, so suspending a VM with no live runner succeeds.
  std::expected<json, std::string> answer = nullptr;
  // The reply to "save" is dropped: the sign that saving is over is the runner's exit, which the
  // loop waits for.
  if (v.vm_runner_alive(*id)) {
    (void)vm_control(v, *id, "save", 5);
    const auto deadline = Clock::now() + limits.saving;
    for (;;) {
      // Tested before the deadline, so a runner that ended during the last sleep counts as saved.
      if (!v.vm_runner_alive(*id)) break;
      if (Clock::now() >= deadline) {
        v.kill_vm_runner(*id);
        answer = std::unexpected(std::string(
            "the VM didn't finish saving within 3 minutes, so it was stopped (its disk is kept)"));
        break;
      }
      std::this_thread::sleep_for(limits.poll);
    }
  }
  v.end_suspending(*id);
  call.app.emit_all("history-changed", json::object());
  return answer;
}

std::expected<json, std::string> vm_checkpoint(const ipc::Call& call) {
  auto vms = ipc::state<Vms>(call, "vms");
  if (!vms) return std::unexpected(vms.error());
  auto id = vm_id_argument(call);
  if (!id) return std::unexpected(id.error());
  auto name = call.args.text("name");
  if (!name) return std::unexpected(name.error());
  // The name becomes part of a control message, so spaces and line breaks must not get in: "before
  // update!" is sent as "beforeupdate".
  const std::string clean = kept_name_chars(*name, 48);
  if (clean.empty()) {
    return std::unexpected(std::string("checkpoint name must use letters, digits, - or _"));
  }
  auto reply = vm_control(**vms, *id, "checkpoint " + clean, 180);
  if (!reply) return std::unexpected(reply.error());
  // Here the runner did answer, but with something other than "ok"; its words go into the error.
  if (*reply != "ok") return std::unexpected("checkpoint failed (" + *reply + ")");
  return nullptr;
}

std::expected<json, std::string> vm_rollback(const ipc::Call& call) {
  auto vms = ipc::state<Vms>(call, "vms");
  if (!vms) return std::unexpected(vms.error());
  auto id = vm_id_argument(call);
  if (!id) return std::unexpected(id.error());
  auto name = call.args.text("name");
  if (!name) return std::unexpected(name.error());
  Vms& v = **vms;
  const fs::path folder = vm_dir(v.vm_root(), *id);
  const fs::path state = folder / "checkpoints" / (*name + ".vzvmsave");
  const fs::path disk = folder / "checkpoints" / (*name + ".disk");
  std::error_code missing;
  // A slash would let the name lead out of checkpoints/. Disk and saved state belong together, so
  // a checkpoint with just one of them counts as none.
  if (name->find('/') != std::string::npos || !fs::exists(fs::symlink_status(state, missing)) ||
      !fs::exists(fs::symlink_status(disk, missing))) {
    return std::unexpected("no checkpoint named " + *name);
  }
  // Both clones are made beside the files they replace before anything is touched, so a clone
  // that fails leaves the VM, running or not, as it was.
  const fs::path new_disk = folder / ".rollback-disk.img";
  const fs::path new_state = folder / ".rollback-state.vzvmsave";
  std::error_code ignored;
  auto discard = [&] {
    fs::remove(new_disk, ignored);
    fs::remove(new_state, ignored);
  };
  // Clears what an interrupted rollback may have left under these names.
  discard();
  if (auto cloned = clone_file(disk, new_disk); !cloned) {
    discard();
    return std::unexpected(cloned.error());
  }
  if (auto cloned = clone_file(state, new_state); !cloned) {
    discard();
    return std::unexpected(cloned.error());
  }
  // The runner goes before the swap: a process that has disk.img open would keep using the old
  // file after the rename.
  v.kill_vm_runner(*id);
  std::error_code moved;
  fs::rename(new_disk, folder / "disk.img", moved);
  // Runs only if the disk moved: a second call would overwrite the first one's error in moved.
  if (!moved) fs::rename(new_state, folder / "state.vzvmsave", moved);
  if (moved) {
    discard();
    return std::unexpected(moved.message());
  }
  auto text = read_text(folder / "spec.json");
  if (!text) return std::unexpected(text.error());
  auto spec = read_vm_spec(*text);
  if (!spec) return std::unexpected(spec.error());
  // The folder decides: a spec naming another id must not start a different VM.
  spec->id = *id;
  ensure_vm_started(*vms, *spec);
  return nullptr;
}

std::expected<json, std::string> vm_end_terminal(const ipc::Call& call) {
  auto vms = ipc::state<Vms>(call, "vms");
  if (!vms) return std::unexpected(vms.error());
  auto id = vm_id_argument(call);
  if (!id) return std::unexpected(id.error());
  auto key = call.args.text("key");
  if (!key) return std::unexpected(key.error());
  // The key ends up in pkill's pattern, a regular expression, and none of the characters kept is
  // special there.
  const std::string clean = kept_name_chars(*key, std::string::npos);
  const fs::path folder = vm_dir((*vms)->vm_root(), *id);
  // With a relay the status's address lies on the machine's private network, which the host
  // can't reach: the relay is the only way in.
  const auto config = read_text(folder / "config.json");
  // A plain search for the quoted key, without parsing; a config that can't be read counts as
  // having no relay.
  const bool has_relay = config && config->find("\"relay\"") != std::string::npos;
  std::optional<SshTarget> target;
  const fs::path relay = vm_relay_socket_path(*id);
  if (unix_socket_alive(relay)) {
    target = RelayTarget{relay};
  } else if (!has_relay) {
    if (auto text = read_text(folder / "status.json")) {
      // With exceptions off, malformed text gives a discarded value, which fails is_object below.
      const json status = json::parse(*text, nullptr, false);
      if (status.is_object() && status.contains("ip") && status["ip"].is_string() &&
          !status["ip"].get<std::string>().empty()) {
        target = AddressTarget{status["ip"].get<std::string>()};
      }
    }
  }
  // With no way into the guest there is nothing to end, and that counts as success.
  if (!target) return nullptr;
  auto ssh = vm_ssh_command(folder, *target);
  // BatchMode keeps ssh from waiting at a prompt nobody would answer.
  ssh.args.insert(ssh.args.end(), {"-o", "BatchMode=yes", "-o", "ConnectTimeout=5"});
  // dtach's master ignores a hang-up; its ending on SIGTERM hangs up the shell in it.
  ssh.args.push_back("pkill -TERM -f " + shell_single_quote("/tmp/ot-" + clean + ".sock"));
  // The outcome isn't looked at: a pkill that matches no process still answers null.
  platform::run_attached(ssh.program, ssh.args, ssh.drop_env);
  return nullptr;
}

}  // namespace ot::vm
