/*
 * Gathers the host facts that the mount planner asks for, and carries out a finished plan by
 * turning it into bubblewrap options and replacing this process with bubblewrap. The options
 * follow the plan's order, because bubblewrap applies its mounts one after another. Small file
 * contents, the packed options and the bus proxy's pipe travel as open descriptors that bubblewrap
 * finds by number, so they must stay open across the exec. exec_walled comes back to its caller
 * only when something failed.
 */
#include "platform/walls.hpp"
#include "platform/child_exec_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ot::platform {
namespace {

constexpr std::string_view kStub =
    "#!/bin/sh\n"
    "echo \"${0##*/}: starting other applications isn't allowed in this sandbox\" >&2\n"
    "exit 126\n";

// An empty variable counts as unset, so callers needn't test for "".
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The socket path of a D-Bus address's first unix:path= entry.
std::optional<std::string> bus_socket(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  constexpr std::string_view kKey = "unix:path=";
  const auto at = address->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + kKey.size();
  // In "unix:path=/run/user/1000/bus,guid=ab" the key is found at 0, start is 10 and end is 28,
  // which leaves the 18 characters of "/run/user/1000/bus". With no ',' or ';' after it, the path
  // runs to the end of the address.
  const auto end = address->find_first_of(",;", start);
  std::string path = address->substr(start, end == std::string::npos ? end : end - start);
  // D-Bus addresses escape bytes as %XX. Nothing here decodes them, so an escaped path would name
  // the wrong file and gives none instead.
  if (path.empty() || path.front() != '/' || path.find('%') != std::string::npos) {
    return std::nullopt;
  }
  return path;
}

// Puts the bytes in an anonymous memory file and returns its descriptor, or -1. With flags 0 it
// isn't close-on-exec, so bubblewrap inherits it; the caller owns it.
int memfd_with(std::string_view bytes) {
  const int fd = static_cast<int>(::syscall(SYS_memfd_create, "ot-walls", 0));
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return -1;
    }
    // A write may take only part of the bytes, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // Writing left the offset at the end, and whoever inherits the descriptor shares that offset:
  // without the rewind it would read nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Abstract unix sockets live outside the file tree, so no mount hides them: where the kernel
// scopes them (Landlock ABI 6), the walled programs can't reach those made outside.
void scope_abstract_sockets() {
#if defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_restrict_self)
  // Handed to the kernel as raw bytes with its size, so the order and width of these fields must
  // stay as the Landlock interface lays them out.
  struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
  };
  constexpr std::uint32_t kVersionQuery = 1;
  constexpr std::uint64_t kScopeAbstractSockets = 1;
  // With no attributes and the version flag, this call returns the supported ABI number instead of
  // a descriptor. It is -1 without Landlock, which the test below also catches.
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kVersionQuery);
  if (abi < 6) return;
  // No file or network rights are handled, so the ruleset restricts nothing but the sockets; files
  // are left to the mounts.
  RulesetAttr attr{0, 0, kScopeAbstractSockets};
  const int ruleset =
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return;
  // An unprivileged process may restrict itself only after setting no_new_privs. Both settings
  // last through execv and pass on to bubblewrap and its children. If either call fails, the start
  // goes on without the scoping.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
    (void)::syscall(SYS_landlock_restrict_self, ruleset, 0);
  }
  ::close(ruleset);
#endif
}

// A proxy of the session bus that lets the walled programs talk to the Secret Service and
// nothing else, on a socket in a private folder. It ends when the sandbox does: bubblewrap
// holds the other end of `sync_fd` until its end. None when it didn't come up in time.
std::optional<std::string> start_bus_proxy(const std::string& address, int& sync_fd) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = std::string(run && run[0] == '/' ? run : "/tmp") + "/ot-bus-XXXXXX";
  // mkdtemp writes the chosen name into `folder` itself and makes it with mode 0700, so other
  // users can't reach the socket inside.
  if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
  const std::string socket = folder + "/bus";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    const char* argv[] = {"xdg-dbus-proxy",
                          address.c_str(),
                          socket.c_str(),
                          "--filter",
                          "--talk=org.freedesktop.secrets",
                          "--fd=3",
                          nullptr};
    child_exec::restore_descriptor_limit();
    ::execv(kBusProxy, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The proxy writes one byte once it listens.
  pollfd ready{fds[0], POLLIN, 0};
  char byte;
  // Waits up to 5 seconds. If the proxy ends early, its end of the pipe closes: poll wakes up,
  // read gives 0 bytes and the start counts as failed. That works because this process has closed
  // its own copy of the write end.
  if (::poll(&ready, 1, 5000) != 1 || ::read(fds[0], &byte, 1) != 1) {
    ::kill(pid, SIGKILL);
    ::close(fds[0]);
    return std::nullopt;
  }
  // Set only on success, so the caller's -1 still means no proxy. Close-on-exec comes off next,
  // since bubblewrap must inherit this end.
  sync_fd = fds[0];
  ::fcntl(sync_fd, F_SETFD, 0);
  return socket;
}

}  // namespace

// The three functions look at the disk when they are called, while the environment is read once,
// here.
sandbox::HostFacts host_facts() {
  sandbox::HostFacts facts;
  facts.kind = [](const std::string& path) {
    struct stat st;
    // stat follows links, so a dangling link is Missing, as is a path that may not be looked at.
    if (::stat(path.c_str(), &st) != 0) return sandbox::PathKind::Missing;
    if (S_ISDIR(st.st_mode)) return sandbox::PathKind::Folder;
    if (S_ISREG(st.st_mode)) return sandbox::PathKind::File;
    return sandbox::PathKind::Other;
  };
  facts.entries = [](const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that can't be opened lists as empty.
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
  };
  facts.real_path = [](const std::string& path) -> std::optional<std::string> {
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return real.string();
  };
  facts.tmpdir = env("TMPDIR");
  facts.runtime_dir = env("XDG_RUNTIME_DIR");
  facts.session_bus = bus_socket(env("DBUS_SESSION_BUS_ADDRESS"));
  facts.ssh_agent = env("SSH_AUTH_SOCK");
  return facts;
}

// Calls data_fd and bus_proxy only for the mounts that need them. A failed data_fd still lands in
// the options as "-1", so the caller must notice the failure itself before using them.
std::vector<std::string> bubblewrap_options(
    const sandbox::MountPlan& plan, const std::function<int(std::string_view)>& data_fd,
    const std::function<std::optional<std::string>()>& bus_proxy) {
  // Root keeps every capability under bubblewrap unless told; the walled shell must not be able
  // to remount its walls. No new session: the shell keeps its terminal for job control.
  std::vector<std::string> args = {"--die-with-parent", "--unshare-pid", "--unshare-ipc",
                                   "--cap-drop", "ALL"};
  if (plan.own_network) args.push_back("--unshare-net");
  for (const auto& name : plan.unset_env) args.insert(args.end(), {"--unsetenv", name});
  bool devices_done = false;
  for (const auto& op : plan.ops) {
    switch (op.kind) {
      case sandbox::MountKind::Root:
      case sandbox::MountKind::Bind:
        args.insert(args.end(), {op.read_only ? "--ro-bind" : "--bind", op.path, op.path});
        break;
      case sandbox::MountKind::HideFolder:
        // --perms applies to the one operation after it. The mode is written in octal with four
        // digits, so 73 becomes "0111".
        args.insert(args.end(), {"--perms", fmt::format("{:04o}", op.mode), "--tmpfs", op.path});
        break;
      case sandbox::MountKind::HideFile:
        // Each hidden file gets a descriptor of its own, because bubblewrap reads it to the end.
        args.insert(args.end(),
                    {"--perms", "0000", "--ro-bind-data", std::to_string(data_fd("")), op.path});
        break;
      case sandbox::MountKind::NullOver:
        args.insert(args.end(), {"--ro-bind", "/dev/null", op.path});
        break;
      case sandbox::MountKind::Stub:
        args.insert(args.end(),
                    {"--perms", "0555", "--ro-bind-data", std::to_string(data_fd(kStub)), op.path});
        break;
      case sandbox::MountKind::RemountReadOnly:
        args.insert(args.end(), {"--remount-ro", op.path});
        break;
      case sandbox::MountKind::FilteredBus:
        // The proxy's socket is mounted at the bus's own path, so the address in the environment
        // still leads clients to it.
        if (auto proxy = bus_proxy()) {
          args.insert(args.end(), {"--ro-bind", *proxy, op.path});
        } else {
          // Without a proxy the host's unfiltered socket would still show through the root mount,
          // so it is covered and its address taken away.
          args.insert(args.end(), {"--ro-bind", "/dev/null", op.path, "--unsetenv",
                                   "DBUS_SESSION_BUS_ADDRESS"});
        }
        break;
    }
    // Must follow the root mount directly: earlier, the root would cover the new /dev and /proc;
    // later, they would cover the plan's own mounts below them.
    if (op.kind == sandbox::MountKind::Root && !devices_done) {
      // Fresh devices (other terminals out of reach; this one is its console) and a /proc of
      // the new pid namespace, so the person's other processes can be neither seen nor signalled.
      args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc"});
      devices_done = true;
    }
  }
  return args;
}

std::string exec_walled(const sandbox::MountPlan& plan, const std::vector<std::string>& command) {
  if (command.empty()) return "no program to start";
  std::string failure;
  auto data_fd = [&](std::string_view bytes) {
    const int fd = memfd_with(bytes);
    // bubblewrap_options has no way to report an error, so the first one is kept here and checked
    // once the options are built.
    if (fd < 0 && failure.empty()) failure = fmt::format("memfd: {}", std::strerror(errno));
    return fd;
  };
  int sync_fd = -1;
  auto bus_proxy = [&]() -> std::optional<std::string> {
    const auto address = env("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return std::nullopt;
    return start_bus_proxy(*address, sync_fd);
  };
  std::vector<std::string> options = bubblewrap_options(plan, data_fd, bus_proxy);
  if (!failure.empty()) return failure;
  if (sync_fd >= 0) options.insert(options.end(), {"--sync-fd", std::to_string(sync_fd)});
  std::string packed;
  // --args reads options that each end in a NUL byte, such as "--cap-drop\0ALL\0". A long plan
  // thus doesn't count against the limit on command-line length.
  for (const auto& option : options) {
    packed += option;
    packed += '\0';
  }
  const int args_fd = memfd_with(packed);
  if (args_fd < 0) return fmt::format("memfd: {}", std::strerror(errno));

  // "--" ends the options, so a command that starts with '-' isn't taken for one.
  std::vector<std::string> argv_text = {"bwrap", "--args", std::to_string(args_fd), "--"};
  argv_text.insert(argv_text.end(), command.begin(), command.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change or go away before execv.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  struct stat st;
  if (::stat(kBubblewrap, &st) != 0) {
    return fmt::format("{} is missing (install bubblewrap): {}", kBubblewrap, std::strerror(errno));
  }
  // A setuid bubblewrap can't start under no_new_privs, which the scoping needs.
  if ((st.st_mode & S_ISUID) == 0) scope_abstract_sockets();
  child_exec::restore_descriptor_limit();
  ::execv(kBubblewrap, argv.data());
  // Reached only when execv failed. Restrictions set by scope_abstract_sockets can't be undone and
  // stay on this process.
  return fmt::format("couldn't start {}: {}", kBubblewrap, std::strerror(errno));
}

bool bubblewrap_installed() {
  struct stat st {};
  return ::stat(kBubblewrap, &st) == 0 && S_ISREG(st.st_mode) && ::access(kBubblewrap, X_OK) == 0;
}

}  // namespace ot::platform
