// Termination signals as bytes on a close-on-exec self-pipe: the handler only writes one byte,
// and a plain thread reads them and does the real work. Set up once, on the main thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace ot::platform {

enum class Signal { Terminate, Interrupt, HangUp, User1, Other };

struct SignalPipe {
  int read_fd = -1;
  int write_fd = -1;
};

// Makes the pipe (both ends close-on-exec) and installs the handler for SIGTERM, SIGINT and
// SIGHUP, in that order, and SIGUSR1 too when asked. Nothing is installed when the pipe fails.
std::expected<SignalPipe, std::string> install_signal_pipe(bool catch_user1);

// Blocks for the next caught signal; none once the pipe is closed or broken.
std::optional<Signal> read_signal(int read_fd);

// SIGTERM, SIGINT and SIGHUP take their default action again, so a second one ends the
// process at once.
void reset_termination_signals();

}  // namespace ot::platform
