// Child programs of the audit helper: a tool run to its end with nothing attached, and a long
// child whose standard output and error come back through pipes. The thread that starts a
// child waits for it; the pipes may be read on other threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ot::platform {

// How a child ended, as the wait status reports it.
struct ChildEnd {
  int wait_status = 0;
  bool exited() const;
  int exit_code() const;
  int signal() const;
  // "exit status: <n>" or "signal: <n> (<NAME>)".
  std::string describe() const;
};

// Runs path with args, standard input, output and error on the null device, and waits.
// None when it couldn't be started or waited for.
std::optional<ChildEnd> run_quietly(const std::string& path, const std::vector<std::string>& args);

// Runs path with args, standard input and error on the null device, and returns its whole
// standard output; none when it couldn't be started.
std::optional<std::string> run_capturing(const std::string& path,
                                         const std::vector<std::string>& args);

// Runs path with args like run_capturing, but kills it once the limit has passed.
struct CapturedRun {
  std::string output;
  std::optional<ChildEnd> end;  // none when it couldn't be waited for
  bool timed_out = false;
};
std::optional<CapturedRun> run_capturing_for(const std::string& path,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit);

// Runs path with args like run_capturing_for, standard error joined to standard output when
// join_stderr is set; fails with the system's sentence when it couldn't be started.
std::expected<CapturedRun, std::string> run_capturing_checked(const std::string& path,
                                                              const std::vector<std::string>& args,
                                                              std::chrono::milliseconds limit,
                                                              bool join_stderr = false);

// Starts path with args, its standard streams on the null device, and returns at once with its
// pid. A detached thread of its own waits for the child's end, so it is reaped whenever it
// ends and never lingers as a zombie, while SIGCHLD stays as it is. Fails with the system's
// sentence when it couldn't be started.
std::expected<pid_t, std::string> start_reaped(const std::string& path,
                                               const std::vector<std::string>& args);
// A running child with its standard output and error on pipes (read ends close-on-exec).
class PipedChild {
 public:
  static std::expected<PipedChild, std::string> start(const std::string& path,
                                                      const std::vector<std::string>& args);
  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  ~PipedChild();

  // Hands over the read end of standard output or error; the caller closes it with close_fd.
  int take_stdout();
  int take_stderr();
  std::optional<ChildEnd> wait();
  pid_t pid() const { return pid_; }

 private:
  PipedChild(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Reads up to size bytes, retrying interrupts; 0 at end of file, -1 on an error.
long read_fd(int fd, char* buffer, std::size_t size);
void close_fd(int fd);
int stdin_fd();

}  // namespace ot::platform
