// Fuzz target for the runner's event lines as the main program's watcher reads them from the
// runner's output: any bytes end in a status that is an object carrying the VM's own id and a
// text state, and the watcher returns once the output ends.
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "vm/vm_supervision.hpp"
#include "vm/vms.hpp"

namespace {

constexpr const char* kId = "fuzzvm-0001";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A root that doesn't exist: status.json is best effort, so nothing is written anywhere.
  static const auto vms = [] {
    ::signal(SIGPIPE, SIG_IGN);  // the watcher stops reading at a line that isn't UTF-8
    return std::make_shared<ot::vm::Vms>(nullptr, "/nonexistent/ot-fuzz-vm-root");
  }();
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fds[1], data + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  ot::vm::vm_runner_watcher(vms, kId, -1, fds[0]);
  writer.join();
  const auto status = vms->vm_status_of(kId);
  check(status.is_object());
  check(status.value("id", "") == kId);
  check(status.contains("state") && status["state"].is_string());
  return 0;
}
