/*
 * Carries out a recorded list of descriptor and folder steps in a vforked child, then execs the
 * program there. The adders only append to steps_; nothing happens until spawn blocks signals,
 * forks and lets run_child replay the list in the order it was built. A failing step writes its
 * errno into a variable of the parent's frame and exits with 127, which is how spawn tells a
 * failed start from a running program.
 */
#include "platform/child_exec_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace ot::platform::child_exec {

void SpawnPlan::open(int fd, std::string path, int flags, mode_t mode) {
  steps_.push_back({Kind::Open, fd, -1, flags, mode, std::move(path)});
}

void SpawnPlan::dup2(int from, int to) {
  steps_.push_back({Kind::Dup, to, from, 0, 0, {}});
}

void SpawnPlan::chdir(std::string path) {
  steps_.push_back({Kind::Chdir, -1, -1, 0, 0, std::move(path)});
}

void SpawnPlan::close_the_rest() {
  steps_.push_back({Kind::CloseFrom, 3, -1, 0, 0, {}});
}

// The child runs on the parent's memory until exec: system calls only, no allocation, no lock,
// and it never returns.
void SpawnPlan::run_child(const char* path, char* const* argv, char* const* envp,
                          const sigset_t& mask, volatile int* error) const {
  auto fail = [error](int err) {
    *error = err;
    ::_exit(127);
  };
  // A handler of this process must never run in the child: it would act on the parent's memory.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool ignored = current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO);
    if (current.sa_handler == SIG_DFL && !(current.sa_flags & SA_SIGINFO)) continue;
    // An ignored signal stays ignored across exec, so it is left alone unless the plan asks for
    // every default; SIGPIPE is reset either way.
    if (ignored && !every_signal_ && sig != SIGPIPE) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(sig, &fallback, nullptr);
  }
  restore_descriptor_limit();
  if (new_session_ && ::setsid() < 0) fail(errno);
  for (const Step& step : steps_) {
    switch (step.kind) {
      case Kind::Open: {
        ::close(step.fd);
        const int got = ::open(step.path.c_str(), step.flags, step.mode);
        if (got < 0) fail(errno);
        // open takes the lowest free descriptor: with 1 free, a step for 2 gets 1, which is then
        // copied to 2 and closed.
        if (got != step.fd) {
          if (::dup2(got, step.fd) < 0) fail(errno);
          ::close(got);
        }
        break;
      }
      case Kind::Dup:
        // dup2 onto the same number changes nothing and would leave close-on-exec set, losing the
        // descriptor at exec, so the flag is cleared by hand.
        if (step.from == step.fd) {
          const int flags = ::fcntl(step.fd, F_GETFD);
          if (flags < 0 || ::fcntl(step.fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) fail(errno);
        } else if (::dup2(step.from, step.fd) < 0) {
          fail(errno);
        }
        break;
      case Kind::Chdir:
        if (::chdir(step.path.c_str()) != 0) fail(errno);
        break;
      case Kind::CloseFrom:
        if (::close_range(static_cast<unsigned>(step.fd), ~0U, 0) != 0) fail(errno);
        break;
    }
  }
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

std::expected<pid_t, int> SpawnPlan::spawn(const char* path, char* const* argv,
                                           char* const* envp) const {
  // Blocked until the child has reset its handlers, and in the parent until vfork returns.
  sigset_t all, caller;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &caller);
  sigset_t child_mask = caller;
  if (every_signal_) sigemptyset(&child_mask);
  // The child writes here through the shared memory, and volatile makes the parent read it anew
  // after vfork. It is still 0 when the exec succeeded.
  volatile int error = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(path, argv, envp, child_mask, &error);
  const int started = pid < 0 ? errno : error;
  ::pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  if (started == 0) return pid;
  // The child has already exited after its failed step; waiting for it here leaves no zombie.
  if (pid > 0) wait_for(pid);
  return std::unexpected(started);
}

}  // namespace ot::platform::child_exec
