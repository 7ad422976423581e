// What the two ways of starting children share: the spawn plan with default signal handling,
// the argument vector exec takes and a wait for one child that rides out interrupts. Only for this
// folder's _linux.cpp files.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace ot::platform::child_exec {

// The descriptor actions and attributes of one posix_spawn, freed with it.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Children start with default signal handling, whatever this process ignores.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // After the standard streams are set: a child that outlives this call (a VM's runner) must
  // hold none of this process's descriptors (a terminal's master, a socket), close-on-exec or not.
  void close_the_rest() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// Pointers into program and args, ended by a null; valid while they live.
inline std::vector<char*> argv_of(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for pid's end; none when the wait fails for another reason than an interrupt.
inline std::optional<ChildEnd> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return ChildEnd{status};
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace ot::platform::child_exec
