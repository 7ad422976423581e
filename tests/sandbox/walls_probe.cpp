// Tries operations from inside a sandbox and says which the walls let through: one argument per
// operation ("read:<path>", "write:<path>", "list:<path>", "unix:<path>", "abstract:<name>",
// "tcp:<port>", "remount:<path>", "signal:<pid>"), one line "<argument>=ok" or
// "<argument>=denied" each. Run only inside the sandbox by the walls test.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// An abstract name starts with a zero byte in sun_path and has no file; any other name is a path.
bool connect_unix(const std::string& name, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  // Keeps one byte spare for a path's closing zero. A name that is too long comes out as denied.
  if (name.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, name.data(), name.size());
  // In an abstract address each counted byte is part of the name, so no closing zero may be added.
  // For "ab" both kinds come to offsetof plus 3: zero, a, b against a, b, zero.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                             name.size() + (abstract ? 0 : 1));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  ::close(fd);
  return ok;
}

bool attempt(const std::string& kind, const std::string& arg) {
  if (kind == "read") {
    const int fd = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char byte;
    // An empty file returns 0 and still counts as readable.
    const bool ok = ::read(fd, &byte, 1) >= 0;
    ::close(fd);
    return ok;
  }
  if (kind == "write") {
    // Creates a missing file, and appends so that existing content survives.
    const int fd = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "x", 1) == 1;
    ::close(fd);
    return ok;
  }
  if (kind == "list") {
    DIR* dir = ::opendir(arg.c_str());
    if (!dir) return false;
    // readdir returns null at the end and on an error alike; only errno tells them apart.
    errno = 0;
    const bool ok = ::readdir(dir) != nullptr || errno == 0;
    ::closedir(dir);
    return ok;
  }
  if (kind == "unix") return connect_unix(arg, false);
  if (kind == "abstract") return connect_unix(arg, true);
  if (kind == "tcp") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(arg)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  if (kind == "remount") {
    // Without MS_RDONLY, success would make a read-only mount writable again.
    return ::mount(nullptr, arg.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0;
  }
  // Signal 0 is never delivered; it just checks that the process can be reached.
  if (kind == "signal") return ::kill(std::stoi(arg), 0) == 0;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    // The first colon splits, so a path may contain more.
    const auto colon = op.find(':');
    const bool ok =
        colon != std::string::npos && attempt(op.substr(0, colon), op.substr(colon + 1));
    std::printf("%s=%s\n", op.c_str(), ok ? "ok" : "denied");
  }
  // Refusals don't change the exit status.
  return 0;
}
