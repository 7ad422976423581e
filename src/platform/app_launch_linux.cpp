// The stand-in for opening the application by its bundle identifier: the same executable,
// started twice removed so it is nobody's child and outlives the bridge.
#include "platform/app_launch.hpp"
#include "platform/child_exec_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace ot::platform {

void start_this_program_detached() {
  // Everything the children need is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "OMBREL_", 7) != 0) kept.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& entry : kept) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char program[] = "/proc/self/exe";
  char name[] = "ombrel-terminal";
  char* argv[] = {name, nullptr};

  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    // A blocked-signal mask survives exec; the application starts with none, as from a launcher.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    child_exec::restore_descriptor_limit();
    execve(program, argv, envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace ot::platform
