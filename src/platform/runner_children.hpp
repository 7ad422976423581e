// Child programs of the VM supervision: a runner whose standard output comes back on a pipe, a
// tool whose output and error are both collected, and a program run on this process's own
// terminal streams. Any thread; each call waits only for the child it started.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace ot::platform {

// A started child and the read end of its standard output (close-on-exec; the caller closes it
// with close_fd).
struct OutputChild {
  pid_t pid = -1;
  int output = -1;
};

// Starts program with args: standard input inherited, standard output on a pipe, standard error
// on the null device. The failure is the system's text.
std::expected<OutputChild, std::string> start_with_output_pipe(
    const std::string& program, const std::vector<std::string>& args);

struct CollectedRun {
  ChildEnd end;
  std::string output;
  std::string error;
};

// Runs program with args and an empty standard input to its end, collecting its standard output
// and error. The failure is the system's text when it can't be started.
std::expected<CollectedRun, std::string> run_collecting(const std::string& program,
                                                        const std::vector<std::string>& args);

// Runs program with args on this process's own standard streams, in this process's environment
// less the variables named in drop, and waits for it. None when it couldn't be started.
std::optional<ChildEnd> run_attached(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& drop);

// Waits for a child of this process to end and reaps it; interrupted waits are retried.
void wait_for_child(pid_t pid);

}  // namespace ot::platform
