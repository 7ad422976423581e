// The default collector's pass over a real process tree: a "shell" with N children (each
// holding a loopback socket), on a real audit.db. Prints the first pass and the median and 99th
// percentile of the steady passes, in wall time and in the thread's CPU time.
// `audit_pass_bench [children] [passes]`; defaults 300, 400.
// `audit_pass_bench idle [terminals] [seconds]` (defaults 6, 60): the monitor thread at its own
// pace over that many terminals whose processes sleep, as an idle window's shells do; prints the
// thread's CPU time over the span.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audit/audit_collector.hpp"
#include "audit/audit_store.hpp"
#include "core/clock.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A parent with n children; each child opens a UDP socket on loopback and waits to be killed.
pid_t start_tree(int n) {
  const pid_t shell = ::fork();
  if (shell != 0) return shell;
  for (int i = 0; i < n; ++i) {
    if (::fork() == 0) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::alarm(300);  // never outlives a broken run
      for (;;) ::pause();
    }
  }
  ::alarm(300);
  for (;;) ::pause();
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// N terminals of one sleeping process each, watched by the monitor thread for the given span.
int idle_main(int terminals, int seconds, ot::audit::Audit& audit) {
  ot::audit::AuditFeeds feeds;
  auto collector = std::make_shared<ot::audit::AuditCollector>(audit, feeds);
  std::vector<ot::audit::TerminalChild> terms;
  for (int i = 0; i < terminals; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    terms.push_back({static_cast<std::uint32_t>(i + 1), "main", static_cast<std::uint32_t>(child)});
  }
  // Recorded first, then measured: the span is the steady state only.
  const auto settle = Clock::now() + std::chrono::seconds(2);
  const auto end = settle + std::chrono::seconds(seconds);
  timespec cpu_start{}, cpu_end{};
  bool started = false;
  long passes = 0;
  ot::audit::audit_monitor_thread(
      [&] {
        if (Clock::now() >= settle) {
          if (!started) ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
          started = true;
          ++passes;
        }
        return terms;
      },
      collector, ot::audit::system_process_source(),
      [&] {
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
        return Clock::now() < end;
      });
  const double cpu_ms = static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) * 1e3 +
                        static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e6;
  std::size_t processes = 0;
  {
    std::lock_guard lock(collector->mutex);
    processes = collector->live_processes.size();
  }
  std::printf(
      "audit idle: %d terminals, %zu processes, %ld passes in %d s: thread CPU %.1f ms "
      "(%.3f %% of a core), %.3f ms a pass\n",
      terminals, processes, passes, seconds, cpu_ms, cpu_ms / (seconds * 10.0),
      passes > 0 ? cpu_ms / static_cast<double>(passes) : 0.0);
  for (const auto& term : terms) {
    ::kill(static_cast<pid_t>(term.pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(term.pid), nullptr, 0);
  }
  return processes >= static_cast<std::size_t>(terminals) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle = argc > 1 && std::string(argv[1]) == "idle";
  if (idle) {
    --argc;
    ++argv;
  }
  const int children = argc > 1 ? std::atoi(argv[1]) : 300;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 400;
  char dir[] = "/tmp/ot-audit-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string db_path = std::string(dir) + "/audit.db";
  auto opened = ot::audit::open_audit_db(db_path, 0);
  if (!opened) return 1;
  ot::audit::Audit audit(db_path, std::move(opened->db), "");
  if (idle) {
    const int code =
        idle_main(argc > 1 ? std::atoi(argv[1]) : 6, argc > 2 ? std::atoi(argv[2]) : 60, audit);
    std::system((std::string("rm -rf '") + dir + "'").c_str());
    return code;
  }
  ot::audit::AuditFeeds feeds;
  ot::audit::AuditCollector collector(audit, feeds);
  auto source = ot::audit::system_process_source();

  const pid_t shell = start_tree(children);
  const std::vector<ot::audit::TerminalChild> terms = {
      {1, "main", static_cast<std::uint32_t>(shell)}};
  // Wall time, and the thread's CPU time: on a busy machine the pass also waits for a core.
  std::vector<double> cpu_times;
  auto tick = [&] {
    std::lock_guard lock(collector.mutex);
    timespec cpu_start{}, cpu_end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
    const auto start = Clock::now();
    ot::audit::collect_tick(collector, *source, terms,
                            static_cast<std::int64_t>(ot::core::now_ms()));
    const auto took = Clock::now() - start;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    cpu_times.push_back(static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) * 1e3 +
                        static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e6);
    return took;
  };
  // Wait (bounded) until every child is recorded with its socket.
  Clock::duration first{};
  for (int i = 0; i < 500; ++i) {
    const auto took = tick();
    if (i == 0) first = took;
    std::size_t live = 0;
    {
      std::lock_guard lock(collector.mutex);
      live = collector.live_connections.size();
    }
    if (live >= static_cast<std::size_t>(children)) break;
    ::usleep(20 * 1000);
  }
  std::vector<double> times;
  cpu_times.clear();
  for (int i = 0; i < passes; ++i) {
    times.push_back(ms(tick()));
    ::usleep(2 * 1000);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::size_t processes = 0, connections = 0;
  {
    std::lock_guard lock(collector.mutex);
    processes = collector.live_processes.size();
    connections = collector.live_connections.size();
  }
  std::printf(
      "audit pass: %zu processes, %zu sockets; first pass %.2f ms; steady passes (%d): "
      "median %.3f ms, p99 %.3f ms, max %.3f ms; CPU time median %.3f ms, p99 %.3f ms\n",
      processes, connections, ms(first), passes, times[times.size() / 2],
      times[std::min(times.size() - 1, times.size() * 99 / 100)], times.back(),
      cpu_times[cpu_times.size() / 2],
      cpu_times[std::min(cpu_times.size() - 1, cpu_times.size() * 99 / 100)]);
  ::kill(-shell, SIGKILL);
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  // The children were the shell's; with it gone they are reparented, so end them by pid.
  {
    std::lock_guard lock(collector.mutex);
    for (const auto& [pid, entry] : collector.live_processes)
      ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  std::system((std::string("rm -rf '") + dir + "'").c_str());
  return processes >= static_cast<std::size_t>(children) ? 0 : 1;
}
