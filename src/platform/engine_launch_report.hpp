// The web engine learns each new web process's pid from a byte the process sends, with its
// credentials, on a socket of its own as its first act. A process that ends before that (killed
// while the loader is still mapping the engine's libraries, a second or more on a busy machine)
// leaves the socket empty, and the engine then ends the whole app with every shell in it: it
// aborts on the empty read. The program takes the C library's message receipt for itself, and on
// exactly that socket turns the empty read into the report of a process that can't exist: the
// engine goes on, finds the process's connection closed, and tells the windows their web process
// crashed, which they recover from like any other crash.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace ot::platform {

// Above the kernel's highest possible pid (2^22), so no process ever has it: whatever the engine
// later does with the pid (a kill on the way out) reaches nobody.
inline constexpr pid_t kNoSuchProcess = 0x7fffffff;

// recvmsg, with an empty read on a launch report socket (a Unix packet socket that passes
// credentials, read for one byte and one set of credentials) answered as described above.
ssize_t receive_message(int fd, msghdr* message, int flags);

}  // namespace ot::platform
