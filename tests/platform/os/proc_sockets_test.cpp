// The collector's /proc layer: socket tables parsed into names by meaning, real sockets of this
// test process matched to its descriptors (afresh and through the pass cache), children of real
// forks from one thread or another, the exit watch, and files held open across passes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/proc_facts.hpp"
#include "platform/proc_sockets.hpp"
#include "platform/process_watch.hpp"

namespace ot::platform {
namespace {

TEST(ProcSockets, StateNamesFollowMeaningNotNumber) {
  const std::pair<unsigned, const char*> cases[] = {
      {1, "ESTABLISHED"}, {2, "SYN_SENT"},  {3, "SYN_RECEIVED"}, {4, "FIN_WAIT_1"},
      {5, "FIN_WAIT_2"},  {6, "TIME_WAIT"}, {7, "CLOSED"},       {8, "CLOSE_WAIT"},
      {9, "LAST_ACK"},    {10, "LISTEN"},   {11, "CLOSING"},     {12, "SYN_RECEIVED"},
      {0, "UNKNOWN"},     {13, "UNKNOWN"},  {255, "UNKNOWN"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(tcp_state_name(code), name) << code;
}

TEST(ProcSockets, ParsesTablesWithFamiliesAndMappedAddresses) {
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        "
      "0 4243 1\n"
      "garbage line\n";
  const auto v4 = parse_socket_table(tcp, "tcp", false);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0], (SocketFacts{"tcp", "LISTEN", 4, "127.0.0.1", "0.0.0.0", 8080, 0, 4242}));
  EXPECT_EQ(v4[1].state, "ESTABLISHED");
  EXPECT_EQ(v4[1].remote_port, 8080);

  const char* tcp6 =
      "header\n"
      "   0: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000 0 0 77 1\n"
      "   1: 0000000000000000FFFF00000100007F:0050 0000000000000000FFFF00000200A8C0:C350 01 "
      "00000000:00000000 00:00000000 00000000 0 0 78 1\n"
      "   2: B80D0120000000000000000001000000:0050 00000000000000000000000000000000:0000 0F "
      "00000000:00000000 00:00000000 00000000 0 0 79 1\n";
  const auto v6 = parse_socket_table(tcp6, "tcp", true);
  ASSERT_EQ(v6.size(), 3u);
  EXPECT_EQ(v6[0], (SocketFacts{"tcp", "LISTEN", 6, "::1", "::", 22, 0, 77}));
  EXPECT_EQ(v6[1],
            (SocketFacts{"tcp", "ESTABLISHED", 4, "127.0.0.1", "192.168.0.2", 80, 50000, 78}));
  EXPECT_EQ(v6[2].local_ip, "2001:db8::1");
  EXPECT_EQ(v6[2].state, "UNKNOWN");

  const auto udp = parse_socket_table(
      "h\n 5: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 9 2\n",
      "udp", false);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].state, "");
  EXPECT_EQ(udp[0].local_port, 53);
}

int bound_socket(int family, int type, const char* address) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof *in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

TEST(ProcSockets, ReadsThisProcessesRealSocketsInDescriptorOrder) {
  const int listener = bound_socket(AF_INET, SOCK_STREAM, "127.0.0.1");
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::uint16_t port = port_of(listener);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const int udp = bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1");
  ASSERT_GE(udp, 0);
  const int twin = ::dup(udp);
  const int udp6 = bound_socket(AF_INET6, SOCK_DGRAM, "::1");  // -1 where IPv6 is off

  const auto sockets = process_sockets(static_cast<std::uint32_t>(::getpid()));
  const auto count = [&](auto&& match) {
    return std::count_if(sockets.begin(), sockets.end(), match);
  };
  EXPECT_EQ(count([&](const SocketFacts& s) {
              return s.proto == "tcp" && s.state == "LISTEN" && s.local_port == port &&
                     s.remote_port == 0 && s.family == 4;
            }),
            1);
  EXPECT_EQ(count([&](const SocketFacts& s) {
              return s.proto == "tcp" && s.state == "ESTABLISHED" && s.local_port == port &&
                     s.remote_ip == "127.0.0.1";
            }),
            1);
  EXPECT_EQ(count([&](const SocketFacts& s) {
              return s.proto == "tcp" && s.state == "ESTABLISHED" && s.remote_port == port;
            }),
            1);
  // One socket on two descriptors is listed for each, with the same inode.
  const auto udp_port = port_of(udp);
  EXPECT_EQ(count([&](const SocketFacts& s) {
              return s.proto == "udp" && s.local_port == udp_port && s.state.empty() &&
                     s.remote_ip == "0.0.0.0";
            }),
            2);
  if (udp6 >= 0) {
    const auto port6 = port_of(udp6);
    EXPECT_EQ(count([&](const SocketFacts& s) {
                return s.proto == "udp" && s.family == 6 && s.local_ip == "::1" &&
                       s.local_port == port6 && s.remote_ip == "::";
              }),
              1);
    ::close(udp6);
  }
  // Descriptor order: the listener was opened first.
  ASSERT_FALSE(sockets.empty());
  EXPECT_EQ(sockets.front().state, "LISTEN");
  EXPECT_GE(open_file_count(static_cast<std::uint32_t>(::getpid())).value_or(0), 5u);
  for (int fd : {listener, client, accepted, udp, twin}) ::close(fd);
  EXPECT_TRUE(process_sockets(0x7ffffff0u).empty());
}

// Pass after pass the cache answers what a fresh read answers: new sockets of each protocol are
// found, a local socket needs no table, and a state that changed between passes shows.
TEST(ProcSockets, TableCacheAnswersAsAFreshReadPassAfterPass) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  SocketTableCache cache;
  const auto pass = [&] {
    cache.clear();
    const auto cached = process_sockets(self, &cache);
    EXPECT_EQ(cached, process_sockets(self));
    // Asked again in the same pass, the tables already read answer.
    EXPECT_EQ(process_sockets(self, &cache), cached);
    return cached;
  };
  const auto has = [](const std::vector<SocketFacts>& sockets, std::uint16_t port,
                      const char* state) {
    return std::any_of(sockets.begin(), sockets.end(), [&](const SocketFacts& s) {
      return s.local_port == port && s.state == state;
    });
  };
  int local[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
  EXPECT_TRUE(pass().empty());

  const int listener = bound_socket(AF_INET, SOCK_STREAM, "127.0.0.1");
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::uint16_t port = port_of(listener);
  const int udp6 = bound_socket(AF_INET6, SOCK_DGRAM, "::1");  // -1 where IPv6 is off
  auto sockets = pass();
  EXPECT_TRUE(has(sockets, port, "LISTEN"));
  if (udp6 >= 0) {
    EXPECT_TRUE(has(sockets, port_of(udp6), ""));
  }

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const std::uint16_t client_port = port_of(client);
  EXPECT_TRUE(has(pass(), client_port, "ESTABLISHED"));

  // Enough sockets that their table spans several of the kernel's pages: every one is read.
  std::vector<int> many;
  for (int i = 0; i < 64; ++i) many.push_back(bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1"));
  sockets = pass();
  EXPECT_TRUE(std::all_of(many.begin(), many.end(),
                          [&](int fd) { return fd >= 0 && has(sockets, port_of(fd), ""); }));
  for (int fd : many) ::close(fd);

  // The accepted end closes: the next pass reads the tables anew and sees the client wait.
  ::close(accepted);
  bool waiting = false;
  for (int i = 0; i < 100 && !waiting; ++i) {
    waiting = has(pass(), client_port, "CLOSE_WAIT");
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting);
  for (int fd : {listener, client, local[0], local[1]}) ::close(fd);
  if (udp6 >= 0) ::close(udp6);
  EXPECT_FALSE(has(pass(), port, "LISTEN"));
}

// A child forked by another thread than the main one is listed with the thread count the stat
// line gives.
TEST(ProcSockets, ChildrenOfEveryThread) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::promise<pid_t> forked;
  std::promise<void> done;
  std::thread other([&] {
    const pid_t child = ::fork();
    if (child == 0) {
      ::usleep(2000 * 1000);
      ::_exit(0);
    }
    forked.set_value(child);
    done.get_future().wait();
  });
  const pid_t child = forked.get_future().get();
  const auto stat = process_stat(static_cast<pid_t>(self));
  ASSERT_TRUE(stat);
  EXPECT_GE(stat->threads, 2);
  const auto children = process_children(self, 2048, stat->threads);
  EXPECT_NE(std::find(children.begin(), children.end(), static_cast<std::uint32_t>(child)),
            children.end());
  done.set_value();
  other.join();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcSockets, ChildrenAndExitWatch) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  const auto children = process_children(static_cast<std::uint32_t>(::getpid()));
  EXPECT_NE(std::find(children.begin(), children.end(), static_cast<std::uint32_t>(child)),
            children.end());
  // A single thread's one list gives the same children.
  const auto stat = process_stat(::getpid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->threads, 1);
  EXPECT_EQ(process_children(static_cast<std::uint32_t>(::getpid()), 2048, 1), children);

  ProcessWatch watch;
  ASSERT_TRUE(watch.usable());
  watch.add(static_cast<std::uint32_t>(child));
  EXPECT_EQ(watch.watched(), 1u);
  const auto start = std::chrono::steady_clock::now();
  bool woke = false;
  while (!woke && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    woke = watch.wait(std::chrono::milliseconds(5000));
  }
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // Reported once: the next wait times out although the child is still unreaped.
  EXPECT_FALSE(watch.wait(std::chrono::milliseconds(50)));
  watch.remove(static_cast<std::uint32_t>(child));
  EXPECT_EQ(watch.watched(), 0u);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(process_children(0x7ffffff0u).empty());
}

// A process of its own group holding a UDP socket on loopback, and a child when asked, until it
// is killed (at most 30 s); returned once both can be seen.
pid_t start_holder(bool with_child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::alarm(30);
    bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1");
    if (with_child && ::fork() == 0) {
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  const auto self = static_cast<std::uint32_t>(pid);
  for (int i = 0; i < 500; ++i) {
    if (!process_sockets(self).empty() && process_children(self).empty() != with_child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

void end_holder(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// What the held files read must be what fresh reads give.
void expect_as_fresh(KeptProcessFiles& files, std::uint32_t pid) {
  const auto fresh = process_stat(static_cast<pid_t>(pid));
  const auto held = files.stat(pid);
  ASSERT_EQ(held.has_value(), fresh.has_value()) << pid;
  if (fresh) {
    EXPECT_EQ(held->start_ticks, fresh->start_ticks);
    EXPECT_EQ(held->comm, fresh->comm);
    EXPECT_EQ(held->ppid, fresh->ppid);
  }
  EXPECT_EQ(files.children(pid, 2048, 1), process_children(pid, 2048, 1)) << pid;
  EXPECT_EQ(files.sockets(pid, nullptr), process_sockets(pid)) << pid;
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  EXPECT_EQ(files.executable(pid), error ? std::nullopt : std::optional(exe.string())) << pid;
}

// A kept process is read through three held files, pass after pass; once it is gone they are
// closed and it reads as gone; dropped, nothing of it stays open.
TEST(KeptProcessFiles, ReadsAsFreshAndClosesWhenTheProcessEnds) {
  KeptProcessFiles files(64);
  const pid_t holder = start_holder(true);
  const auto pid = static_cast<std::uint32_t>(holder);
  files.keep(pid);
  for (int pass = 0; pass < 3; ++pass) expect_as_fresh(files, pid);
  EXPECT_EQ(files.sockets(pid, nullptr).size(), 1u);
  EXPECT_EQ(files.children(pid, 2048, 1).size(), 1u);
  EXPECT_EQ(files.open_files(), 3u);

  // A pid that is not kept is read afresh and holds nothing.
  const auto self = static_cast<std::uint32_t>(::getpid());
  expect_as_fresh(files, self);
  EXPECT_EQ(files.open_files(), 3u);

  end_holder(holder);
  EXPECT_FALSE(files.stat(pid));
  EXPECT_TRUE(files.children(pid, 2048, 1).empty());
  EXPECT_TRUE(files.sockets(pid, nullptr).empty());
  EXPECT_FALSE(files.executable(pid));
  EXPECT_EQ(files.open_files(), 0u);

  const pid_t other = start_holder(false);
  files.keep(static_cast<std::uint32_t>(other));
  expect_as_fresh(files, static_cast<std::uint32_t>(other));
  EXPECT_EQ(files.open_files(), 3u);
  files.drop(static_cast<std::uint32_t>(other));
  EXPECT_EQ(files.open_files(), 0u);
  end_holder(other);
}

// A pid reused by a new process (another start time, a child where the old one had none) is
// read as the new process, never through the old one's files.
TEST(KeptProcessFiles, AReusedPidReadsTheNewProcess) {
  KeptProcessFiles files(64);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const pid_t old_holder = start_holder(false);
    const auto pid = static_cast<std::uint32_t>(old_holder);
    files.keep(pid);
    expect_as_fresh(files, pid);
    const auto old_start = files.stat(pid)->start_ticks;
    end_holder(old_holder);
    // Ask for the same pid again: the next fork takes the number after the last one given.
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << (old_holder - 1);
      last.flush();
      if (!last) GTEST_SKIP() << "this user can't choose the next pid";
    }
    // The clock ticks in hundredths of a second: a start in the same tick would hide the reuse.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t new_holder = start_holder(true);
    if (new_holder != old_holder) {  // another process took the number first
      end_holder(new_holder);
      files.drop(pid);
      continue;
    }
    // The children list is read first: the old process's list reads empty, not "no children".
    EXPECT_EQ(files.children(pid, 2048, 1).size(), 1u);
    const auto stat = files.stat(pid);
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->start_ticks, old_start);
    expect_as_fresh(files, pid);
    EXPECT_EQ(files.open_files(), 3u);
    end_holder(new_holder);
    return;
  }
  GTEST_SKIP() << "the pid was always taken by another process";
}

// The scheduling counts of a kept process: the same while it sleeps, changed once it has run,
// none once it is gone (its files closed then).
TEST(KeptProcessFiles, RunCountsChangeOnlyWhenTheProcessRuns) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[1]);
    ::alarm(30);
    char byte = 0;
    while (::read(pipe_fds[0], &byte, 1) == 1) {
    }
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  const auto pid = static_cast<std::uint32_t>(child);
  KeptProcessFiles files(64);
  EXPECT_FALSE(files.run_counts(pid)) << "not kept";
  files.keep(pid);
  EXPECT_FALSE(files.run_counts(pid)) << "its stat line is not held yet";
  const auto asleep = [&] {
    for (int i = 0; i < 500; ++i) {
      if (const auto stat = files.stat(pid); stat && stat->state == 'S') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(asleep());
  const auto first = files.run_counts(pid);
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(files.run_counts(pid), first);

  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  ASSERT_TRUE(asleep());
  EXPECT_NE(files.run_counts(pid), first);

  ::close(pipe_fds[1]);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(files.run_counts(pid));
  EXPECT_EQ(files.open_files(), 0u);
}

// Never more files held than the limit, the least recently read process's closed first, and
// every read still answers as a fresh one; a limit of none holds nothing.
TEST(KeptProcessFiles, HoldsNoMoreThanItsLimit) {
  std::vector<pid_t> holders;
  for (int i = 0; i < 3; ++i) holders.push_back(start_holder(i == 0));
  for (const std::size_t limit : {0u, 1u, 4u, 7u}) {
    KeptProcessFiles files(limit);
    for (const pid_t holder : holders) files.keep(static_cast<std::uint32_t>(holder));
    for (int pass = 0; pass < 2; ++pass) {
      for (const pid_t holder : holders) {
        expect_as_fresh(files, static_cast<std::uint32_t>(holder));
        EXPECT_LE(files.open_files(), limit);
      }
    }
    // With room for two processes' three files, the last two read stay held.
    if (limit == 7) {
      EXPECT_EQ(files.open_files(), 6u);
    }
  }
  for (const pid_t holder : holders) end_holder(holder);
}

}  // namespace
}  // namespace ot::platform
