// What terminals ask of the subsystems around them, each an interface that subsystem registers
// in the application's state: the command log (token, scanning, end), the shell-integration
// files, the light sandbox's launcher and the Linux VMs. None registered means that service is
// absent and terminals start without it. Implementations must be safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sandbox/sandbox_spec.hpp"
#include "terminals/shell_choice.hpp"
#include "vm/vm_spec.hpp"

namespace ot::terminals {

// The command log's side of a terminal.
class TerminalLog {
 public:
  virtual ~TerminalLog() = default;
  // pty_spawn, once the child runs: the terminal's command-log token and its first labels.
  virtual void terminal_started(std::uint32_t id, const std::string& token,
                                const std::string& window, bool sandboxed) = 0;
  // The reader thread, once per chunk of output, after the tail took it. Records may be cut
  // between two chunks.
  virtual void scan(std::uint32_t id, std::span<const std::byte> chunk) = 0;
  // The reader thread of a VM terminal, after each scan: true once for each report that the
  // terminal can't reach its VM.
  virtual bool take_vm_unreachable(std::uint32_t id) = 0;
  // The reader thread, after the terminal has ended and left the registry: forget its token,
  // pending bytes, open command, agent-typed lines and unreachable mark; end its Claude runs.
  virtual void terminal_ended(std::uint32_t id) = 0;
  // pty_info saw Claude Code in the foreground of a terminal, in folder. The log notes a run
  // when the terminal still has its token and no open run; arguments reads the process's
  // argument list only then.
  virtual void claude_seen(
      std::uint32_t /*id*/, const std::string& /*folder*/,
      const std::function<std::optional<std::vector<std::string>>()>& /*arguments*/) {}
};

// The shell-integration files.
class IntegrationFiles {
 public:
  virtual ~IntegrationFiles() = default;
  // The shared files every plain terminal's shell loads.
  virtual IntegrationPaths integration_paths() const = 0;
  // The bash and fish files' paths inside another folder (a sandbox's own copies), with zdot.
  virtual IntegrationPaths integration_paths_in(const std::filesystem::path& shell_folder,
                                                const std::filesystem::path& zdot) const = 0;
};

struct SandboxInputs {
  std::filesystem::path data_dir;
  std::filesystem::path home;
  std::optional<std::string> tty;
  std::vector<std::filesystem::path> blocked_sockets;
};

struct SandboxLaunch {
  std::string launcher;                    // the program that walls the shell in
  std::vector<std::string> launcher_args;  // before the shell's path and arguments
  std::filesystem::path scratch;           // the sandbox's own folder
  std::function<bool(const std::filesystem::path&)> allows_folder;
};

// The light sandbox's launcher.
class SandboxHost {
 public:
  virtual ~SandboxHost() = default;
  // Makes the scratch folder with the sandbox's zsh and integration files; the error is the
  // sentence pty_spawn answers with.
  virtual std::expected<SandboxLaunch, std::string> prepare_sandbox(
      const sandbox::SandboxSpec& spec, const SandboxInputs& inputs) = 0;
};

// The Linux VM bookkeeping.
class VmHost {
 public:
  virtual ~VmHost() = default;
  virtual std::filesystem::path vm_root() const = 0;
  // Starts the VM on a thread of its own unless it runs or is starting; returns at once.
  virtual void ensure_vm_started(const vm::VmSpec& spec) = 0;
  // Whether a VM with this id (in lower case) runs, is starting or has a status.
  virtual bool knows_vm(const std::string& id) const {
    (void)id;
    return false;
  }
};

}  // namespace ot::terminals
