/*
 * Ignores SIGPIPE process-wide, and exits after flushing stdio but skipping destructors and atexit
 * handlers.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/process.hpp"

namespace ot::platform {

void ignore_broken_pipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

void exit_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace ot::platform
