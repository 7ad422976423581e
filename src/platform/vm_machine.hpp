// One virtual machine of the VM runner behind a small interface, with the backends that fill it
// (QEMU for people, a namespace guest for tests) and the host facts the runner reads. The runner's
// main queue owns the machine: every operation is called there and every completion and stop
// notice comes back through MachineHost::post; only state() may be read from other threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unix_socket.hpp"

namespace ot::platform {

// The numbers are what the control socket's "status" shows for states other than running.
enum class MachineState : int {
  stopped = 0,
  running = 1,
  paused = 2,
  error = 3,
  starting = 4,
  pausing = 5,
  resuming = 6,
  stopping = 7,
  saving = 8,
  restoring = 9,
};

struct MachineShare {
  std::filesystem::path path;
  std::string tag;
  bool read_only = false;
};

// What the runner decided from its configuration: counts already clamped, files already made.
struct MachineConfig {
  std::filesystem::path folder;  // the VM folder
  unsigned cpus = 1;
  std::uint64_t memory_bytes = 0;
  std::string machine_id;  // the identifier text kept in machine-id
  std::filesystem::path efi_vars, disk, console_log;
  std::optional<std::filesystem::path> seed;
  bool network = false;
  std::string mac;  // as configured; a backend uses a random local one when it is no MAC
  std::vector<MachineShare> shares;
};

// The runner's side: where completions and the machine's own stop notices go.
class MachineHost {
 public:
  virtual ~MachineHost() = default;
  // Runs fn on the runner's main queue, in a later turn. Any thread.
  virtual void post(std::function<void()> fn) = 0;
  // The guest shut itself down.
  virtual void guest_did_stop() = 0;
  // The machine ended for any other reason; the text says why.
  virtual void did_stop_with_error(std::string description) = 0;
  // The guest restarted (a reboot) without the machine ending.
  virtual void guest_did_reset() {}
};

class Machine {
 public:
  using Done = std::function<void(std::expected<void, std::string>)>;
  virtual ~Machine() = default;

  // The whole configuration can run here (programs, firmware and files found).
  virtual std::expected<void, std::string> validate() const = 0;
  // Its memory can be written to a file and read back.
  virtual std::expected<void, std::string> validate_save_restore() const = 0;
  // False when saves are refused for a known reason of this host (stated once as a warning);
  // a save and exit then shuts the guest down instead.
  virtual bool can_save_memory() const { return true; }
  // Warnings the runner writes once, before the machine boots or resumes.
  virtual std::vector<std::string> start_warnings() const { return {}; }

  // Any thread.
  virtual MachineState state() const = 0;

  virtual void start(Done done) = 0;
  virtual void pause(Done done) = 0;
  virtual void resume(Done done) = 0;
  virtual void save_state(const std::filesystem::path& file, Done done) = 0;
  // Loads a saved state into a fresh machine, which is left paused.
  virtual void restore_state(const std::filesystem::path& file, Done done) = 0;
  // Asks the guest to shut down; the answer is guest_did_stop when it does.
  virtual void request_stop() = 0;
  // Forces the machine off.
  virtual void stop(Done done) = 0;
  // A new stream connection to a port of the guest's socket device.
  virtual std::expected<SocketFd, std::string> connect_guest(std::uint32_t port) = 0;
  // The address the guest's network gives it, for its lease record.
  virtual std::string guest_address() const = 0;
};

// The backend for this run: the namespace guest when OT_VM_MACHINE is "namespace" (tests only;
// it refuses to run without root), QEMU otherwise.
std::expected<std::unique_ptr<Machine>, std::string> create_machine(const MachineConfig& config,
                                                                    MachineHost& host);

// Host CPUs this process may use: the ceiling of a machine's CPU count.
unsigned max_machine_cpus();

// A new machine identifier, and whether stored text is one (the backend's form).
std::string new_machine_id();
bool valid_machine_id(const std::string& text);

// Makes the EFI variable store at path for the backend in use (the firmware's empty template).
std::expected<void, std::string> create_efi_vars(const std::filesystem::path& path);

// A copy-on-write clone of the whole file; the system's text for the error when the file system
// can't share blocks. An existing target is replaced.
std::expected<void, std::string> clone_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// The host's lease file of a VM's guest, kept by the runner in the VM folder (the guest's user
// network serves no lease file on the host), and the ARP program.
std::filesystem::path guest_lease_file(const std::filesystem::path& vm_folder);
std::filesystem::path arp_program();

}  // namespace ot::platform
