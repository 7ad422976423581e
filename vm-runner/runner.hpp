// The ombrel-vm process as a whole: its command line, start-up order, the choice between a fresh
// boot and a restore, the sockets, and the ways it ends. Runs on the main thread and never
// returns: the process ends through one of its exits.
#pragma once

#include <string>
#include <vector>

namespace ot::vmrunner {

[[noreturn]] void run_runner(const std::vector<std::string>& args);

}  // namespace ot::vmrunner
