// The program's recvmsg on real socket pairs whose far end is a real child process.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/engine_launch_report.hpp"

namespace {

using ot::platform::kNoSuchProcess;

struct Read {
  ssize_t got = -1;
  bool credentials = false;
  pid_t pid = 0;
};

// One byte and room for one set of credentials, as the engine reads its launch report.
Read read_report(int fd) {
  char byte = 1;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  Read read;
  read.got = ::recvmsg(fd, &message, 0);
  if (read.got < 0 || message.msg_controllen == 0) return read;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      read.credentials = true;
      read.pid = cred.pid;
    }
  }
  return read;
}

void send_own_credentials(int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  const ucred cred{::getpid(), ::getuid(), ::getgid()};
  std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  (void)::sendmsg(fd, &message, 0);
}

struct Case {
  const char* name;
  int type;
  bool passcred;
  bool child_reports;  // else the child is killed before it says anything
  bool answered;       // the empty read is answered with the pid of no process
};

class LaunchReport : public ::testing::TestWithParam<Case> {};

TEST_P(LaunchReport, AnEmptyReadIsAnsweredOnlyOnALaunchReportSocket) {
  const Case& c = GetParam();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, pair), 0);
  const int on = 1;
  if (c.passcred) {
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pair[0]);
    if (c.child_reports) send_own_credentials(pair[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(pair[1]);
  if (!c.child_reports) ::kill(child, SIGKILL);
  const Read read = read_report(pair[0]);
  if (c.child_reports) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(pair[0]);
  if (c.child_reports || c.answered) {
    EXPECT_EQ(read.got, 1);
    EXPECT_TRUE(read.credentials);
    EXPECT_EQ(read.pid, c.child_reports ? child : kNoSuchProcess);
  } else {
    // Left as the kernel gave it (a stream may still carry credentials at its end).
    EXPECT_EQ(read.got, 0);
    EXPECT_NE(read.pid, kNoSuchProcess);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, LaunchReport,
    ::testing::Values(Case{"child_ended_before_its_report", SOCK_SEQPACKET, true, false, true},
                      Case{"child_reported", SOCK_SEQPACKET, true, true, false},
                      Case{"packets_without_credentials", SOCK_SEQPACKET, false, false, false},
                      Case{"stream_with_credentials", SOCK_STREAM, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchReport, NoProcessCanHaveThePidReported) {
  // The kernel's highest possible pid is 2^22; a signal to the reported one reaches nobody.
  EXPECT_GT(kNoSuchProcess, 1 << 22);
  EXPECT_EQ(::kill(kNoSuchProcess, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
