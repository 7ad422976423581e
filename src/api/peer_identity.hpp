// Identifying the program on the far side of a control-socket connection before any of its
// bytes are read: the process, its executable and, for interpreters and build tools, its
// script. Any thread (each connection thread identifies its own peer); the name tables and the
// script finder are pure and shared with the hello handshake.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/peer_process.hpp"
#include "platform/unix_socket.hpp"

namespace ot::api {

inline constexpr std::string_view kUnverifiedProgram = "unverified program";
// Launcher wrappers passed over above the bridge before the identity is given up.
inline constexpr int kMaxWrapperSteps = 4;

struct ConnectionIdentity {
  bool verified = false;
  int peer_pid = 0;  // the connecting process; 0 when not verified
  std::optional<platform::ProcessIdentity> peer_snapshot;
  std::string program = std::string(kUnverifiedProgram);  // the agent's executable
  std::optional<std::string> script;
  bool interpreter = false;  // an interpreter or build tool whose arguments were read
  bool build_tool = false;
};

// The name with every trailing ASCII digit and "." removed: python3.12 gives python.
std::string interpreter_name(std::string_view name);
bool is_interpreter(std::string_view name);
// By the path's last component, compared whole.
bool is_build_tool(std::string_view path);
// A known wrapper name in one of the system's program folders; a path without "/" never is.
bool is_launcher_wrapper(std::string_view path);

// The script an interpreter's argument list runs: canonical, a regular file; none for inline
// code, standard input, a module, or no working folder for a relative path.
std::optional<std::string> find_script(const std::vector<std::string>& args,
                                       const std::optional<std::string>& working_folder);

// The program path, and the script path after one space when there is one.
std::string program_text(const ConnectionIdentity& identity);

// Called between a pair of snapshots whose agreement is checked; tests use it to replace the
// process in between. Production passes none.
using SnapshotHook = std::function<void(int pid)>;

// Identity of the connection's peer; unverified on any failed or inconsistent step, and for a
// peer running as another user.
ConnectionIdentity identify_peer(const platform::SocketFd& connection,
                                 const SnapshotHook& between_snapshots = {});

}  // namespace ot::api
