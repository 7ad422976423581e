// Blocking reads and writes on plain threads: a relayed ssh session is a handful of connections,
// so two threads each keep the copy loop simple and its back-pressure natural.
#include "platform/stream_pump.hpp"
#include "platform/child_exec_linux.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "core/file_io.hpp"

namespace ot::platform {

namespace {

constexpr std::size_t kCopyBuffer = 65536;

// Runs one direction to its end. The two shutdowns after the loop are reached by every way out of
// it, and they also wake a thread blocked on the same sockets in the other role.
void copy_direction(int source, int destination) {
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  for (;;) {
    ssize_t got = ::read(source, buffer.get(), kCopyBuffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ssize_t sent = 0;
    bool failed = false;
    // send may take only part of the block, so the rest is offered again from sent onwards before
    // the next read.
    while (sent < got) {
      // With MSG_NOSIGNAL a closed peer gives an error here; otherwise SIGPIPE could end the whole
      // process.
      ssize_t wrote = ::send(destination, buffer.get() + sent, static_cast<std::size_t>(got - sent),
                             MSG_NOSIGNAL);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        failed = true;
        break;
      }
      sent += wrote;
    }
    if (failed) break;
  }
  ::shutdown(destination, SHUT_WR);
  ::shutdown(source, SHUT_RD);
}

}  // namespace

void pump_streams(int a, int b, std::function<void()> done) {
  // Shared by both threads, because pump_streams returns while they still run.
  auto left = std::make_shared<std::atomic<int>>(2);
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  auto run = [left, finish](int source, int destination) {
    copy_direction(source, destination);
    // fetch_sub returns the value before the subtraction: the first thread to finish sees 2, the
    // last sees 1 and calls done. An empty done is skipped.
    if (left->fetch_sub(1) == 1 && *finish) (*finish)();
  };
  std::thread(run, a, b).detach();
  std::thread(run, b, a).detach();
}

std::string exec_program(const std::filesystem::path& program,
                         const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // execv finds the end of the arguments by this null pointer. The others point into args, which
  // stays alive throughout the call.
  argv.push_back(nullptr);
  child_exec::restore_descriptor_limit();
  ::execv(program.c_str(), argv.data());
  return program.string() + ": " + core::describe_errno(errno);
}

std::string exec_self(const std::vector<std::string>& args) {
  // The kernel resolves this link to the running executable, so its path need not be known.
  return exec_program("/proc/self/exe", args);
}

}  // namespace ot::platform
