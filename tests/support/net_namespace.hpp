// Network namespaces for tests that send packets: the test process moves into a namespace of its
// own before any thread starts, and peer namespaces are held by child processes that wait to be
// killed. Only documentation address ranges are used inside them. Test threads only; needs root
// (CAP_SYS_ADMIN), else the callers skip.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace ot::test {

// Whether the process could enter a network namespace of its own (set by the test's main).
inline bool& own_net_namespace() {
  static bool entered = false;
  return entered;
}

// Call first thing in main(): threads made later share the new namespace, threads made before
// would not.
inline bool enter_own_net_namespace() {
  own_net_namespace() = ::unshare(CLONE_NEWNET) == 0;
  return own_net_namespace();
}

// Runs a shell command line (fixed text of the test; no outside input), quietly; true on exit 0.
inline bool sh(const std::string& line) {
  const std::string quiet = "(" + line + ") >/dev/null 2>&1";
  const int status = std::system(quiet.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child process in a network namespace of its own with loopback up; killed on destruction.
class PeerNamespace {
 public:
  PeerNamespace() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const char ok = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      ::close(ready[1]);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 'n';
    if (pid_ < 0 || ::read(ready[0], &ok, 1) != 1 || ok != 'y')
      ok_ = false;
    else
      ok_ = true;
    ::close(ready[0]);
    if (ok_) ok_ = in("ip link set lo up");
  }
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;
  ~PeerNamespace() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Runs the command line inside this namespace.
  bool in(const std::string& line) const {
    return sh("nsenter -t " + std::to_string(pid_) + " -n sh -c '" + line + "'");
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace ot::test

#define OT_NEEDS_OWN_NET_NAMESPACE()                                                        \
  do {                                                                                      \
    if (!ot::test::own_net_namespace()) GTEST_SKIP() << "needs a network namespace (root)"; \
  } while (0)
