/*
 * Starts programs through a SpawnPlan and collects how they ended and, where wanted, what they
 * wrote. The local spawn sets up the three standard streams for every starter here; callers that
 * want output create the pipes and close their own write ends after the start, since end of file
 * can't arrive while one is open. The run functions start, read and reap within one call,
 * start_reaped leaves the reaping to a detached thread, and PipedChild keeps the pid and read ends
 * until they are taken, waited for or destroyed.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/child_exec_linux.hpp"

extern char** environ;

namespace ot::platform {
namespace {

using child_exec::argv_of;
using child_exec::SpawnPlan;
using child_exec::wait_for;

// Starts path with the given descriptors as 0, 1 and 2 (-1: the null device).
std::expected<pid_t, int> spawn(const std::string& path, const std::vector<std::string>& args,
                                int out, int err) {
  SpawnPlan plan;
  plan.open(0, "/dev/null", O_RDONLY);
  if (out >= 0) {
    // The copy at 1 carries no close-on-exec flag, so it survives the exec while the pipe's own
    // descriptors, made with O_CLOEXEC, are closed by it.
    plan.dup2(out, 1);
  } else {
    plan.open(1, "/dev/null", O_WRONLY);
  }
  if (err >= 0) {
    plan.dup2(err, 2);
  } else {
    plan.open(2, "/dev/null", O_WRONLY);
  }
  auto argv = argv_of(path, args);
  auto pid = plan.spawn(path.c_str(), argv.data(), environ);
  if (!pid) return std::unexpected(pid.error());
  return *pid;
}

}  // namespace

bool ChildEnd::exited() const {
  return WIFEXITED(wait_status);
}
int ChildEnd::exit_code() const {
  // Meaningful only when exited() is true.
  return WEXITSTATUS(wait_status);
}
int ChildEnd::signal() const {
  // 0 stands for a child that no signal ended.
  return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

std::string ChildEnd::describe() const {
  if (exited()) return "exit status: " + std::to_string(exit_code());
  const int sig = signal();
  // The abbreviation comes without its SIG prefix and is null for a number the library has no name
  // for: 9 gives "signal: 9 (SIGKILL)", an unnamed one just its number.
  const char* abbrev = ::sigabbrev_np(sig);
  return "signal: " + std::to_string(sig) +
         (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string());
}

std::optional<ChildEnd> run_quietly(const std::string& path, const std::vector<std::string>& args) {
  auto pid = spawn(path, args, -1, -1);
  if (!pid) return std::nullopt;
  return wait_for(*pid);
}

std::optional<std::string> run_capturing(const std::string& path,
                                         const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto pid = spawn(path, args, fds[1], -1);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::nullopt;
  }
  // Reading comes before waiting: a child that writes more than the pipe holds blocks until
  // someone reads, so waiting first could hang both.
  std::string out;
  char buffer[8192];
  long n;
  while ((n = read_fd(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(fds[0]);
  wait_for(*pid);
  return out;
}

std::optional<CapturedRun> run_capturing_for(const std::string& path,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) {
  auto run = run_capturing_checked(path, args, limit);
  if (!run) return std::nullopt;
  return std::move(*run);
}

std::expected<CapturedRun, std::string> run_capturing_checked(const std::string& path,
                                                              const std::vector<std::string>& args,
                                                              std::chrono::milliseconds limit,
                                                              bool join_stderr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(strerror(errno)));
  auto pid = spawn(path, args, fds[1], join_stderr ? fds[1] : -1);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(std::string(strerror(pid.error())));
  }
  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[8192];
  for (;;) {
    // Worked out anew each round from the fixed deadline, so neither steady output nor interrupts
    // stretch the limit. The cast drops fractions: with 0.6 ms left this is 0 and the run counts
    // as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      run.timed_out = true;
      ::kill(*pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    // A poll that ran out or was interrupted goes back to the top, where the time left decides.
    if (ready <= 0) continue;
    const long n = read_fd(fds[0], buffer, sizeof buffer);
    // End of file or a read error leaves the loop with timed_out still false and the output so far
    // kept.
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  run.end = wait_for(*pid);
  return run;
}

std::expected<pid_t, std::string> start_reaped(const std::string& path,
                                               const std::vector<std::string>& args) {
  auto pid = spawn(path, args, -1, -1);
  if (!pid) return std::unexpected(std::string(strerror(pid.error())));
  // waitpid on this one pid leaves every other child to whoever waits for it.
  try {
    std::thread([child = *pid] { wait_for(child); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child would stay a zombie once it ends; take it back now instead.
    ::kill(*pid, SIGKILL);
    wait_for(*pid);
    return std::unexpected(std::string("couldn't start a thread to wait for it"));
  }
  return *pid;
}

std::expected<PipedChild, std::string> PipedChild::start(const std::string& path,
                                                         const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // The closes below may overwrite errno, so the pipe's failure is saved first.
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(std::string(strerror(e)));
  }
  auto pid = spawn(path, args, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(std::string(strerror(pid.error())) + " (os error " +
                           std::to_string(pid.error()) + ")");
  }
  return PipedChild(*pid, out[0], err[0]);
}

PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(other.pid_), out_(other.out_), err_(other.err_) {
  // Otherwise the moved-from object's destructor would close the descriptors and wait for the
  // child that now belong to this one.
  other.pid_ = -1;
  other.out_ = -1;
  other.err_ = -1;
}

PipedChild::~PipedChild() {
  // The read ends close before the wait: a child blocked on a full pipe then gets SIGPIPE or a
  // write error instead of keeping the wait from ending.
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  if (pid_ > 0) wait_for(pid_);
}

int PipedChild::take_stdout() {
  // The field becomes -1, so the destructor leaves the handed-over descriptor alone and a second
  // call returns -1.
  return std::exchange(out_, -1);
}
int PipedChild::take_stderr() {
  return std::exchange(err_, -1);
}

std::optional<ChildEnd> PipedChild::wait() {
  if (pid_ <= 0) return std::nullopt;
  auto end = wait_for(pid_);
  // Forgotten even when the wait failed, so that neither a second call nor the destructor waits on
  // a number the kernel may have given to another child.
  pid_ = -1;
  return end;
}

long read_fd(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

int stdin_fd() {
  return 0;
}

}  // namespace ot::platform
