/*
 * Starts children through a SpawnPlan and turns error numbers into the system's text. Where output
 * is piped, the parent closes its write ends straight after the spawn, since a reader sees end of
 * file only when no write end is left open. Collecting reads both pipes to their end before it
 * reaps the child, while an attached run has nothing to read and goes straight to the wait.
 */
#include "platform/runner_children.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_exec_linux.hpp"

extern char** environ;

namespace ot::platform {
namespace {

using child_exec::argv_of;
using child_exec::SpawnPlan;
using child_exec::wait_for;

std::string system_text(int error) {
  return ::strerror(error);
}

}  // namespace

std::expected<OutputChild, std::string> start_with_output_pipe(
    const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  SpawnPlan plan;
  plan.dup2(fds[1], 1);
  plan.open(2, "/dev/null", O_WRONLY);
  plan.close_the_rest();
  auto argv = argv_of(program, args);
  const auto pid = plan.spawn(program.c_str(), argv.data(), environ);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(system_text(pid.error()));
  }
  return OutputChild{*pid, fds[0]};
}

std::expected<CollectedRun, std::string> run_collecting(const std::string& program,
                                                        const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // The closes below may overwrite errno.
    const int saved = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(system_text(saved));
  }
  SpawnPlan plan;
  plan.open(0, "/dev/null", O_RDONLY);
  plan.dup2(out[1], 1);
  plan.dup2(err[1], 2);
  plan.close_the_rest();
  auto argv = argv_of(program, args);
  const auto started = plan.spawn(program.c_str(), argv.data(), environ);
  ::close(out[1]);
  ::close(err[1]);
  if (!started) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(system_text(started.error()));
  }
  const pid_t pid = *started;
  // Both pipes are drained together, so a child that fills one never stalls on it.
  CollectedRun run;
  pollfd watched[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.output, &run.error};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a pipe whose writer has gone may report only
      // POLLHUP, and the read then finds its end. A finished pipe has fd -1, which poll skips.
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      const long n = read_fd(watched[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      ::close(watched[i].fd);
      watched[i].fd = -1;
      --open;
    }
  }
  // Finds something open only when poll failed for a reason other than an interruption.
  for (auto& w : watched) {
    if (w.fd >= 0) ::close(w.fd);
  }
  // Waiting before the pipes were drained could hang, with the child blocked on a full pipe and
  // never ending.
  auto end = wait_for(pid);
  if (!end) return std::unexpected(system_text(errno));
  run.end = *end;
  return run;
}

std::optional<ChildEnd> run_attached(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& drop) {
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool dropped = false;
    for (const auto& name : drop) {
      // The '=' must follow the name directly: dropping PATH removes PATH=/bin but keeps PATHS=x.
      // The size test comes first so the index stays inside the text.
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
        dropped = true;
      }
    }
    // Only pointers are kept; the strings still belong to environ.
    if (!dropped) env.push_back(*entry);
  }
  env.push_back(nullptr);
  SpawnPlan plan;
  plan.close_the_rest();
  auto argv = argv_of(program, args);
  const auto pid = plan.spawn(program.c_str(), argv.data(), env.data());
  if (!pid) return std::nullopt;
  return wait_for(*pid);
}

void wait_for_child(pid_t pid) {
  wait_for(pid);
}

}  // namespace ot::platform
