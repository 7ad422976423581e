// Starting a terminal: the PTY at the pane's size, the program (the person's shell with its
// integration, the same shell walled in a light sandbox, or the VM attach client), the child's
// environment, the registry entry and the reader thread. Called by the pty_spawn command on the
// main thread; start_terminal is also what benchmarks drive with a program of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pty.hpp"
#include "platform/shell.hpp"
#include "sandbox/sandbox_spec.hpp"
#include "terminals/ptys.hpp"
#include "terminals/terminal_hooks.hpp"
#include "vm/vm_spec.hpp"

namespace ot::settings {
class Settings;
}

namespace ot::terminals {

struct SpawnRequest {
  std::string window;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
  std::optional<sandbox::SandboxSpec> sandbox;
  std::optional<vm::VmSpec> vm;
  std::optional<std::string> vm_key;
  std::string pane;  // the page's name for the pane, so a reloaded page finds the terminal again
  std::shared_ptr<shell::Channel> on_data;
  std::shared_ptr<shell::Channel> on_exit;
};

// What a terminal's start finds of the application's shared state; all but ptys may be absent.
struct TerminalServices {
  std::shared_ptr<Ptys> ptys;
  std::shared_ptr<settings::Settings> settings;
  std::shared_ptr<TerminalLog> log;
  std::shared_ptr<IntegrationFiles> integration;
  std::shared_ptr<SandboxHost> sandboxes;
  std::shared_ptr<VmHost> vms;
  // Sends the vm-unreachable event {id} to a window.
  std::function<void(const std::string& window, std::uint32_t id)> vm_unreachable;
};

// What runs on the PTY and how the registry describes it.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> kind_env;
  std::string program_label;  // the Pty's `program`
  bool sandboxed = false;
  bool vm_terminal = false;
  bool integrated = false;
  std::string pane;  // the registry's `pane`
  // How the command-log token reaches the program. An integrated shell takes it from a file in
  // this folder (TokenFile); the VM attach client, whose programs run in the guest, from its
  // environment. Anything else never reads it and gets none.
  std::optional<std::filesystem::path> token_folder;
  bool token_in_environment = false;
};

// The terminal id, or the sentence the page shows.
std::expected<std::uint32_t, std::string> pty_spawn(const SpawnRequest& request,
                                                    const TerminalServices& services);

// From a launch decided: environment, id, child, registry entry and reader thread.
std::expected<std::uint32_t, std::string> start_terminal(
    platform::PtyPair pair, const Launch& launch, const std::string& window, std::string token,
    std::shared_ptr<shell::Channel> on_data, std::shared_ptr<shell::Channel> on_exit,
    const TerminalServices& services);

// The children pty_spawn started (PTYS_SPAWNED).
std::uint32_t ptys_spawned();

// A pane key of a VM session as used in token file names: its ASCII letters, digits, "_" and
// "-", at most 64 of them; "main" when none was given.
std::string vm_pane_key(const std::optional<std::string>& key);

// The command-log token a VM pane keeps across terminals in <vm root>/vm-tokens, made from
// `fresh` when the file holds none usable. Failures around the file are silent.
std::string vm_pane_token(const std::filesystem::path& vm_root, const std::string& vm_id,
                          const std::string& key, const std::string& fresh);

}  // namespace ot::terminals
