// Turning a profile's rules into the mounts that wall a shell in on Linux: a later rule wins, so
// each path's access is the last matching rule's word, and mounts go down the tree, a deeper one
// lying over the one above it. What the system-only rules stand for here (the display, the
// session bus, the keyring, the agents, launching programs) is planned from the host's facts.
// Pure; any thread. Called by the sandbox-exec mode.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/profile_reader.hpp"

namespace ot::sandbox {

enum class PathKind { Missing, Folder, File, Other };

// What the plan needs to know of the host; the mode reads them, tests make them up.
struct HostFacts {
  std::function<PathKind(const std::string&)> kind;                     // links followed
  std::function<std::vector<std::string>(const std::string&)> entries;  // names in a folder
  std::function<std::optional<std::string>(const std::string&)> real_path;
  std::optional<std::string> tmpdir;       // TMPDIR
  std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
  std::optional<std::string> session_bus;  // the socket path of the session bus address
  std::optional<std::string> ssh_agent;    // SSH_AUTH_SOCK
};

enum class MountKind {
  Root,        // the host's whole tree; read_only as the rules say
  Bind,        // path from the host, over what the sandbox saw there
  HideFolder,  // an empty tmpfs of `mode`
  HideFile,    // an empty, unreadable file
  NullOver,    // /dev/null over a socket, so connecting fails
  Stub,        // a program that refuses to run, over a launcher
  RemountReadOnly,
  FilteredBus,  // the session bus's socket, through a proxy that reaches only the Secret Service
};

struct MountOp {
  MountKind kind;
  std::string path;
  bool read_only = false;  // Root and Bind
  unsigned mode = 0;       // HideFolder
  bool operator==(const MountOp&) const = default;
};

struct MountPlan {
  std::vector<MountOp> ops;
  bool own_network = false;            // offline: a network namespace of its own
  bool filtered_bus = false;           // the Secret Service through a filtered session bus
  std::vector<std::string> unset_env;  // addresses of what is hidden, so clients don't try
  bool operator==(const MountPlan&) const = default;
};

// The launchers that a stub covers, by name, in each of these folders.
inline constexpr const char* kLauncherNames[] = {"xdg-open", "gio", "gtk-launch", "systemd-run",
                                                 "bwrap"};
inline constexpr const char* kProgramFolders[] = {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin",
                                                  "/sbin"};

// Refuses what it cannot carry out faithfully, such as a root that can't be read.
std::expected<MountPlan, std::string> plan_mounts(const std::vector<ProfileRule>& rules,
                                                  const HostFacts& facts);

}  // namespace ot::sandbox
