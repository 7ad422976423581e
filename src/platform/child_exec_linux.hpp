// What the ways of starting children share: the plan of what a child does before its program
// starts (descriptors, folder, session, signals, and the descriptor limit this process started
// with), the argument vector exec takes and a wait for one child that rides out interrupts. Only
// for this folder's _linux.cpp files; a plan is built and started by one thread.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace ot::platform::child_exec {

// In a child between fork and exec: puts back the descriptor limit this process was started
// with (raise_descriptor_limit). Only a system call, so safe there.
void restore_descriptor_limit();

// The steps a child takes before its program starts, in the order they were added. posix_spawn
// can't give a child back a resource limit, so the plan starts children itself: the child shares
// the parent's memory until exec (as posix_spawn's own does) and makes nothing but system calls.
// Every child starts with SIGPIPE at its default and the limit restored.
class SpawnPlan {
 public:
  SpawnPlan() = default;
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // Opens path as descriptor fd of the child.
  void open(int fd, std::string path, int flags, mode_t mode = 0);
  // Makes `to` a copy of `from`; when they are the same, the descriptor survives the exec.
  void dup2(int from, int to);
  void chdir(std::string path);
  // After the standard streams are set: a child that outlives this call (a VM's runner) must
  // hold none of this process's descriptors (a terminal's master, a socket), close-on-exec or not.
  void close_the_rest();
  // The child leads a session of its own; the first terminal it opens becomes its controlling one.
  void new_session() { new_session_ = true; }
  // Every signal at its default and none blocked in the child, whatever this process does.
  void default_every_signal() { every_signal_ = true; }

  // Starts the program at path (no search). The child's pid, or the errno of the step that
  // failed, the exec included.
  std::expected<pid_t, int> spawn(const char* path, char* const* argv, char* const* envp) const;

 private:
  enum class Kind { Open, Dup, Chdir, CloseFrom };
  struct Step {
    Kind kind;
    int fd = -1;
    int from = -1;
    int flags = 0;
    mode_t mode = 0;
    std::string path;
  };
  [[noreturn]] void run_child(const char* path, char* const* argv, char* const* envp,
                              const sigset_t& mask, volatile int* error) const;

  std::vector<Step> steps_;
  bool new_session_ = false;
  bool every_signal_ = false;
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
