// What the two ways of starting children share: the argument vector exec takes and a wait for
// one child that rides out interrupts. Only for this folder's _linux.cpp files.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace ot::platform::child_exec {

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
