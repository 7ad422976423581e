// Linked into the program itself (never into a library): the program comes first in the dynamic
// linker's search, so the engine's call of recvmsg reaches the one below, which it exports.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/engine_launch_report.hpp"

namespace ot::platform {

namespace {

using Receive = ssize_t (*)(int, msghdr*, int);

int socket_option(int fd, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, name, &value, &size) != 0) return -1;
  return value;
}

// The shape of the engine's read: one byte and room for one set of credentials, on a Unix packet
// socket set to receive them. Nothing else in the app reads such a socket.
bool is_launch_report(int fd, const msghdr* message, socklen_t room) {
  return message != nullptr && message->msg_iovlen == 1 && message->msg_iov != nullptr &&
         message->msg_iov[0].iov_len == 1 && message->msg_control != nullptr &&
         room >= CMSG_SPACE(sizeof(ucred)) && socket_option(fd, SO_DOMAIN) == AF_UNIX &&
         socket_option(fd, SO_TYPE) == SOCK_SEQPACKET && socket_option(fd, SO_PASSCRED) == 1;
}

ssize_t report_no_such_process(msghdr* message) {
  static_cast<char*>(message->msg_iov[0].iov_base)[0] = 0;
  message->msg_controllen = CMSG_SPACE(sizeof(ucred));
  std::memset(message->msg_control, 0, message->msg_controllen);
  cmsghdr* header = CMSG_FIRSTHDR(message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_CREDENTIALS;
  header->cmsg_len = CMSG_LEN(sizeof(ucred));
  const ucred credentials{kNoSuchProcess, ::getuid(), ::getgid()};
  std::memcpy(CMSG_DATA(header), &credentials, sizeof credentials);
  message->msg_flags = 0;
  return 1;
}

}  // namespace

ssize_t receive_message(int fd, msghdr* message, int flags) {
  static const auto next = reinterpret_cast<Receive>(::dlsym(RTLD_NEXT, "recvmsg"));
  const socklen_t room = message != nullptr ? message->msg_controllen : 0;
  const ssize_t got =
      next != nullptr ? next(fd, message, flags) : ::syscall(SYS_recvmsg, fd, message, flags);
  if (got != 0 || !is_launch_report(fd, message, room)) return got;
  return report_no_such_process(message);
}

}  // namespace ot::platform

extern "C" __attribute__((visibility("default"))) ssize_t recvmsg(int fd, msghdr* message,
                                                                  int flags) {
  return ot::platform::receive_message(fd, message, flags);
}
