// The byte carries this platform's own signal number; only this file compares numbers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/signals.hpp"

namespace ot::platform {

namespace {

// A signal handler is handed only the signal number, so the write end reaches it through this
// global.
volatile int signal_write_fd = -1;

void on_signal(int number) {
  // write() may change errno, and the interrupted code may be about to read its own value.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  ssize_t ignored = ::write(signal_write_fd, &byte, 1);
  (void)ignored;
  errno = saved;
}

void install(int number) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Slow calls such as read() resume after the handler where the system allows it, instead of
  // failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(number, &action, nullptr);
}

}  // namespace

std::expected<SignalPipe, std::string> install_signal_pipe(bool catch_user1) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  // Stored before the first install(), so a signal arriving straight afterwards already finds the
  // pipe.
  signal_write_fd = fds[1];
  install(SIGTERM);
  install(SIGINT);
  install(SIGHUP);
  if (catch_user1) install(SIGUSR1);
  return SignalPipe{fds[0], fds[1]};
}

std::optional<Signal> read_signal(int read_fd) {
  unsigned char byte = 0;
  ssize_t got;
  do {
    got = ::read(read_fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  // 0 means every write end is closed and -1 an error other than EINTR; both end the stream.
  if (got != 1) return std::nullopt;
  switch (byte) {
    case SIGTERM:
      return Signal::Terminate;
    case SIGINT:
      return Signal::Interrupt;
    case SIGHUP:
      return Signal::HangUp;
    case SIGUSR1:
      return Signal::User1;
    default:
      return Signal::Other;
  }
}

// SIGUSR1 keeps its handler if it had one, and bytes already in the pipe can still be read.
void reset_termination_signals() {
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
}

}  // namespace ot::platform
