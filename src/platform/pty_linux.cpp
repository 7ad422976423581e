#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/child_exec_linux.hpp"
#include "platform/pty.hpp"

extern char** environ;

namespace ot::platform {
namespace {

std::string describe(int err) {
  return std::strerror(err);
}

void close_owned(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

// The value of NAME in a list of "NAME=value" entries.
std::optional<std::string> entry_value(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Where a program given by name or path would be found; the checks' texts when it can't run.
std::expected<std::string, std::string> resolve_program(const SpawnSpec& spec) {
  const std::string& program = spec.program;
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    const std::string search =
        entry_value(spec.env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start <= search.size() && !found) {
      std::size_t end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      // An empty entry would mean whatever folder the app happens to be in: never searched.
      if (end > start) {
        const std::string candidate = search.substr(start, end - start) + "/" + program;
        if (is_executable_file(candidate)) found = candidate;
      }
      start = end + 1;
    }
    if (!found) {
      return std::unexpected(fmt::format("Unable to spawn {} because it does not exist", program));
    }
    path = *found;
  } else if (program.front() != '/' && !spec.cwd.empty()) {
    // The child changes folder before it starts the program; check what it will find there.
    path = spec.cwd + "/" + program;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("Unable to spawn {} because it does not exist", program));
  }
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(fmt::format("Unable to spawn {} because it is a directory", program));
  }
  if (::access(path.c_str(), X_OK) != 0) {
    return std::unexpected(fmt::format("Unable to spawn {} because it is not executable", program));
  }
  return path;
}

}  // namespace

PtyMaster::PtyMaster(PtyMaster&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), slave_path_(std::move(other.slave_path_)) {}

PtyMaster::~PtyMaster() {
  close_owned(fd_);
}

std::expected<void, std::string> PtyMaster::resize(PtySize size) const {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return std::unexpected(describe(errno));
  return {};
}

std::optional<pid_t> PtyMaster::foreground_leader() const {
  const pid_t group = ::tcgetpgrp(fd_);
  if (group <= 0) return std::nullopt;
  return group;
}

IoResult PtyMaster::read(std::span<std::byte> into) const {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n)};
    if (n == 0) return {IoStatus::Closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0};
    // EIO is how the master says that no process holds the slave any more.
    return {IoStatus::Closed, 0};
  }
}

IoResult PtyMaster::write(std::span<const std::byte> bytes) const {
  if (bytes.empty()) return {IoStatus::Ok, 0};
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return {IoStatus::Ok, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0};
    return {IoStatus::Closed, 0};
  }
}

bool PtyMaster::clear_input_for_signal(std::byte c) const {
  // The master's own settings are not the slave's: look at the slave through a short-lived
  // descriptor that never becomes anyone's controlling terminal.
  int slave = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave < 0) return false;
  struct termios settings {};
  bool cleared = false;
  if (::tcgetattr(slave, &settings) == 0 && (settings.c_lflag & ISIG) &&
      !(settings.c_lflag & NOFLSH)) {
    const auto value = static_cast<cc_t>(c);
    const bool is_signal_char = value != _POSIX_VDISABLE &&
                                (value == settings.c_cc[VINTR] || value == settings.c_cc[VQUIT] ||
                                 value == settings.c_cc[VSUSP]);
    if (is_signal_char) cleared = ::tcflush(slave, TCIFLUSH) == 0;
  }
  ::close(slave);
  return cleared;
}

PtySlave::PtySlave(PtySlave&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

void PtySlave::close() {
  close_owned(fd_);
}

std::expected<PtyPair, std::string> open_pty(PtySize size) {
  auto failed = [](int err) {
    return std::unexpected(fmt::format("failed to openpty: {}", describe(err)));
  };
  // Close-on-exec from the first moment: a child started by another thread in between must
  // never inherit a terminal's master, or that terminal would never see its end.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return failed(errno);
  char name[128] = {};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    const int err = errno;
    ::close(master);
    return failed(err);
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int err = errno;
    ::close(master);
    return failed(err);
  }
  PtyPair pair{PtyMaster(master, name), PtySlave(slave, name)};
  if (auto sized = pair.master.resize(size); !sized) {
    return std::unexpected(fmt::format("failed to openpty: {}", sized.error()));
  }
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) return failed(errno);
  return pair;
}

std::expected<Wakeup, std::string> Wakeup::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(describe(errno));
  return Wakeup(fd);
}

Wakeup::Wakeup(Wakeup&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Wakeup::~Wakeup() {
  close_owned(fd_);
}

void Wakeup::notify() const {
  const std::uint64_t one = 1;
  // A full counter already wakes the waiter; nothing else can go wrong here.
  (void)!::write(fd_, &one, sizeof one);
}

void Wakeup::clear() const {
  std::uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

namespace {

// Without a pidfd to watch, the end of a watched child is looked for this often.
constexpr std::chrono::milliseconds kChildCheck{50};

// pidfd: the child's descriptor to watch as well, or -1.
Readiness wait_on(const PtyMaster& master, bool want_write, const Wakeup& wakeup, int pidfd,
                  std::optional<std::chrono::milliseconds> timeout) {
  struct pollfd fds[3] = {
      {master.fd(), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
      {wakeup.fd(), POLLIN, 0},
      {pidfd, POLLIN, 0},
  };
  const nfds_t count = pidfd >= 0 ? 3 : 2;
  const int limit = timeout ? static_cast<int>(std::max<std::int64_t>(0, timeout->count())) : -1;
  int n;
  do {
    n = ::poll(fds, count, limit);
  } while (n < 0 && errno == EINTR);
  Readiness r;
  if (n == 0) {
    r.timed_out = true;
    return r;
  }
  if (n < 0) {
    // poll fails only on bad arguments or no memory; let the read report what is wrong.
    r.readable = true;
    return r;
  }
  r.readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  r.writable = (fds[0].revents & POLLOUT) != 0;
  r.woken = (fds[1].revents & POLLIN) != 0;
  r.child_ended = pidfd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  return r;
}

}  // namespace

Readiness wait_for_pty(const PtyMaster& master, bool want_write, const Wakeup& wakeup,
                       std::optional<std::chrono::milliseconds> timeout) {
  return wait_on(master, want_write, wakeup, -1, timeout);
}

Readiness wait_for_pty(const PtyMaster& master, bool want_write, const Wakeup& wakeup,
                       const ChildProcess& child,
                       std::optional<std::chrono::milliseconds> timeout) {
  if (child.pidfd_ >= 0) return wait_on(master, want_write, wakeup, child.pidfd_, timeout);
  const auto limit = timeout ? std::min(*timeout, kChildCheck) : kChildCheck;
  Readiness r = wait_on(master, want_write, wakeup, -1, limit);
  r.child_ended = child.has_ended();
  // Only the caller's own timeout counts as one.
  if (r.timed_out && (!timeout || *timeout > kChildCheck)) r.timed_out = false;
  return r;
}

ChildProcess::~ChildProcess() {
  if (!exit_code_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      // Still running and nobody will ask again: wait for it elsewhere so it is never a zombie.
      try {
        std::thread([pid = pid_] {
          int ignored = 0;
          while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (const std::system_error&) {
      }
    }
  }
  close_owned(pidfd_);
}

std::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (exit_code_) return exit_code_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::optional<int>();
  if (got < 0) return std::unexpected(describe(errno));
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return true;
  }
  if (pidfd_ < 0) {
    std::this_thread::sleep_for(limit);
    return false;
  }
  struct pollfd fd = {pidfd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&fd, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool ChildProcess::has_ended() const {
  std::lock_guard lock(mutex_);
  if (exit_code_) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid != 0;
}

void ChildProcess::signal(int signal_number) {
  std::lock_guard lock(mutex_);
  if (exit_code_) return;  // reaped: the pid may belong to someone else by now
#ifdef SYS_pidfd_send_signal
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, signal_number, nullptr, 0);
    return;
  }
#endif
  ::kill(pid_, signal_number);
}

std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_on_pty(const PtySlave& slave,
                                                                       const SpawnSpec& spec) {
  auto resolved = resolve_program(spec);
  if (!resolved) return std::unexpected(resolved.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The app may block or ignore signals (it ignores SIGPIPE); a shell must start with none of it.
  child_exec::SpawnPlan plan;
  plan.new_session();
  plan.default_every_signal();
  // Opened after setsid and without O_NOCTTY, the slave becomes the new session's controlling
  // terminal. Nothing else of ours reaches the child: a master held open in another terminal's
  // child would keep that terminal from ever seeing its end.
  plan.open(0, slave.path(), O_RDWR);
  plan.dup2(0, 1);
  plan.dup2(0, 2);
  if (!spec.cwd.empty()) plan.chdir(spec.cwd);
  plan.close_the_rest();
  auto started = plan.spawn(resolved->c_str(), argv.data(), envp.data());
  if (!started) {
    return std::unexpected(
        fmt::format("couldn't start {}: {}", spec.program, describe(started.error())));
  }
  const pid_t pid = *started;
  return std::make_unique<ChildProcess>(pid, open_pidfd(pid));
}

std::vector<std::string> base_environment() {
  std::vector<std::string> env;
  bool has_shell = false;
  for (char** e = environ; e && *e; ++e) {
    env.emplace_back(*e);
    if (std::strncmp(*e, "SHELL=", 6) == 0) has_shell = true;
  }
  if (!has_shell) {
    if (auto shell = user_database_shell()) env.push_back("SHELL=" + *shell);
  }
  return env;
}

std::optional<std::string> user_database_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_shell || found->pw_shell[0] == '\0') return std::nullopt;
  return std::string(found->pw_shell);
}

}  // namespace ot::platform
