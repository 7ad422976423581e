// ombrel-vm: runs one Linux virtual machine for Ombrel Terminal ("ombrel-vm run <dir>").
#include <signal.h>

#include <string>
#include <vector>

#include "platform/run_loop.hpp"
#include "runner.hpp"

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and the signals arrive only as
  // events of the main queue.
  ot::platform::block_signals({SIGTERM, SIGHUP, SIGINT});
  std::vector<std::string> args(argv, argv + argc);
  ot::vmrunner::run_runner(args);
}
