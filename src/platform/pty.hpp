// Pseudo-terminals: a pair opened at a size, the master's operations (size, tty name, foreground
// process group, non-blocking reads and writes, the interrupt path), and a program started on
// the slave as a session leader. Any thread; a master is shared by its terminal's registry entry
// and reader thread, and every member of PtyMaster, Wakeup and ChildProcess is safe from both.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ot::platform {

struct PtySize {
  std::uint16_t rows = 1;
  std::uint16_t cols = 2;
};

enum class IoStatus { Ok, WouldBlock, Closed };

struct IoResult {
  IoStatus status = IoStatus::Ok;
  std::size_t bytes = 0;
};

// The master side, close-on-exec and non-blocking. Move-only.
class PtyMaster {
 public:
  PtyMaster(int fd, std::string slave_path) : fd_(fd), slave_path_(std::move(slave_path)) {}
  PtyMaster(PtyMaster&& other) noexcept;
  PtyMaster& operator=(PtyMaster&&) = delete;
  PtyMaster(const PtyMaster&) = delete;
  ~PtyMaster();

  int fd() const { return fd_; }
  std::expected<void, std::string> resize(PtySize size) const;
  // The slave's device path ("/dev/pts/3").
  const std::string& tty_name() const { return slave_path_; }
  // The pid of the foreground process group's leader (its id); none when the system can't say.
  std::optional<pid_t> foreground_leader() const;

  // Never block. A read of 0 bytes or an error means the slave side is gone for good (Closed).
  IoResult read(std::span<std::byte> into) const;
  IoResult write(std::span<const std::byte> bytes) const;

  // When `c` is the slave's interrupt, quit or suspend character and the slave turns such
  // characters into signals and flushes on them, discards the input the slave holds unread, as
  // the line discipline itself would on receiving it, so the character written next is taken
  // even when a program stopped reading with its input full. False otherwise, nothing done.
  bool clear_input_for_signal(std::byte c) const;

 private:
  int fd_;
  std::string slave_path_;
};

// The slave side as opened by the parent, only until the child has opened its own.
class PtySlave {
 public:
  PtySlave(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  PtySlave(PtySlave&& other) noexcept;
  PtySlave& operator=(PtySlave&&) = delete;
  PtySlave(const PtySlave&) = delete;
  ~PtySlave() { close(); }
  const std::string& path() const { return path_; }
  void close();

 private:
  int fd_;
  std::string path_;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

// rows and cols as given (callers apply their own minimums); failures read
// "failed to openpty: <system error>".
std::expected<PtyPair, std::string> open_pty(PtySize size);

// Lets another thread end a wait_for_pty early. Close-on-exec eventfd.
class Wakeup {
 public:
  static std::expected<Wakeup, std::string> create();
  Wakeup(Wakeup&& other) noexcept;
  Wakeup& operator=(Wakeup&&) = delete;
  Wakeup(const Wakeup&) = delete;
  ~Wakeup();
  void notify() const;
  void clear() const;
  int fd() const { return fd_; }

 private:
  explicit Wakeup(int fd) : fd_(fd) {}
  int fd_;
};

struct Readiness {
  bool readable = false;  // also set when the slave hung up: the read then tells
  bool writable = false;
  bool woken = false;
  bool timed_out = false;
  bool child_ended = false;  // only when a child was watched
};

class ChildProcess;

// Waits until the master can be read (or written, when asked), the wakeup fires, or the timeout
// passes (none: no limit).
Readiness wait_for_pty(const PtyMaster& master, bool want_write, const Wakeup& wakeup,
                       std::optional<std::chrono::milliseconds> timeout);
// The same, and also until the child ends: a job the child left in the background may hold the
// slave open long after, so the master alone would not tell.
Readiness wait_for_pty(const PtyMaster& master, bool want_write, const Wakeup& wakeup,
                       const ChildProcess& child, std::optional<std::chrono::milliseconds> timeout);

// A child process, watched through a pidfd so a signal never reaches a recycled pid. Reaped by
// try_wait; one that is dropped unreaped is handed to a reaper thread, never left a zombie.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Without blocking: the exit code once it has ended (128 + the signal for a child a signal
  // ended), none while it runs, the system's sentence when it can't be asked.
  std::expected<std::optional<int>, std::string> try_wait();
  // Waits up to `limit` for the child to end without reaping it; true when it has ended.
  bool wait_for_exit(std::chrono::milliseconds limit);
  // Without blocking or reaping: true once it has ended, and when it can't be asked (try_wait
  // then says why).
  bool has_ended() const;
  // Failures (the child is gone already) are ignored.
  void signal(int signal_number);

 private:
  friend Readiness wait_for_pty(const PtyMaster&, bool, const Wakeup&, const ChildProcess&,
                                std::optional<std::chrono::milliseconds>);

  mutable std::mutex mutex_;
  pid_t pid_;
  int pidfd_;
  std::optional<int> exit_code_;
};

// What to run on a slave. program is a path, or a bare name looked up in the PATH of env.
// env holds "NAME=value" entries and is the child's whole environment.
struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;  // after the program itself
  std::string cwd;
  std::vector<std::string> env;
};

// Starts the program as a new session's leader with the slave as its controlling terminal and
// standard streams, every other descriptor closed and every signal at its default. Before
// starting: "Unable to spawn <program> because it does not exist" / "... it is a directory" /
// "... it is not executable".
std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_on_pty(const PtySlave& slave,
                                                                       const SpawnSpec& spec);

// The process's own environment as "NAME=value" entries, with SHELL added from the user
// database when it is missing.
std::vector<std::string> base_environment();

// The current user's login shell as the user database records it; none when it records none.
std::optional<std::string> user_database_shell();

}  // namespace ot::platform
