// The guest shares the host's file tree but sees its own /tmp, /run and /home, its own user
// from the seed, and the shares at the paths the seed's mount lines name. Folders under the
// host's /tmp are opened before /tmp is replaced, and bound from those descriptors.
#include "platform/vm_guest_init.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace ot::platform {

namespace {

namespace fs = std::filesystem;

constexpr int kControlFd = 3;
// Lies on the tmpfs that the guest mounts over /run, so what is written here stays out of the
// host's tree.
const char* const kGuestRun = "/run/ombrel-guest";

// One share argument. fd is opened while the host's path is still visible and is what bind_fd
// mounts from later, when a tmpfs may cover that path.
struct GuestShare {
  std::string tag;
  bool read_only = false;
  fs::path path;
  int fd = -1;
};

// The defaults stand for whatever the seed leaves out; an empty home becomes /home/<name> in
// read_user.
struct GuestUser {
  std::string name = "user";
  unsigned uid = 1000;
  std::string home;
  std::vector<std::string> keys;
};

// Ends pid 1 after reporting, and the kernel then kills whatever else runs in the pid namespace.
// MSG_NOSIGNAL keeps a runner that has gone from raising SIGPIPE here.
[[noreturn]] void die(const std::string& text) {
  std::string message = "error " + text;
  ::send(kControlFd, message.data(), message.size(), MSG_NOSIGNAL);
  ::_exit(1);
}

void check(int rc, const std::string& what) {
  if (rc != 0) die(what + ": " + std::strerror(errno));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Closing before the test catches a failed flush as well as a failed write or open. The chmod
// gives the exact mode whatever the umask took away.
void write_text(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) die("couldn't write " + path.string());
  ::chmod(path.c_str(), mode);
}

// Runs a program to its end with its output discarded; true on exit status 0.
bool run(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that couldn't be executed leaves the child with status 127, so it reads as false,
  // just like one ended by a signal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The /proc/self/fd link leads to the folder the descriptor was opened on, even if a later mount
// hides its path.
void bind_fd(int fd, const fs::path& target, bool read_only) {
  std::string source = "/proc/self/fd/" + std::to_string(fd);
  check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr),
        "bind " + target.string());
  if (read_only) {
    // Linux ignores MS_RDONLY on the call that creates a bind mount, so read-only takes this
    // second, remounting call.
    check(::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
          "read-only " + target.string());
  }
}

void mount_tmpfs(const char* target, const char* options) {
  check(::mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, options),
        std::string("tmpfs on ") + target);
}

GuestUser read_user(const YAML::Node& data) {
  GuestUser user;
  const auto users = data["users"];
  // Only the first entry counts. When it is a plain word rather than a map, the defaults are kept.
  if (users && users.IsSequence() && users.size() > 0 && users[0].IsMap()) {
    const auto& first = users[0];
    if (first["name"]) user.name = first["name"].as<std::string>();
    if (first["uid"]) user.uid = first["uid"].as<unsigned>();
    if (first["homedir"]) user.home = first["homedir"].as<std::string>();
    if (first["ssh_authorized_keys"]) {
      for (const auto& key : first["ssh_authorized_keys"])
        user.keys.push_back(key.as<std::string>());
    }
  }
  if (user.home.empty()) user.home = "/home/" + user.name;
  return user;
}

std::string unescape_spaces(std::string text) {
  // Mount tables write a space as \040, so /mnt/my\040data becomes /mnt/my data.
  for (std::size_t at; (at = text.find("\\040")) != std::string::npos;) text.replace(at, 4, " ");
  return text;
}

// The host's accounts, less any of the guest user's name or id, plus the guest user.
void bind_accounts(const GuestUser& user) {
  // passwd and group both keep the name in field 0 and the numeric id in field 2, so one filter
  // serves both. For a guest user with id 1000, a host line alice:x:1000:... is dropped, and the
  // id then resolves to the guest user alone.
  auto filtered = [&](const char* file, const std::string& line) {
    std::istringstream in(read_text(file));
    std::string out, entry;
    const std::string id = std::to_string(user.uid);
    while (std::getline(in, entry)) {
      std::vector<std::string> fields;
      std::istringstream parts(entry);
      for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
      if (!fields.empty() && fields[0] == user.name) continue;
      if (fields.size() > 2 && fields[2] == id) continue;
      out += entry + "\n";
    }
    return out + line + "\n";
  };
  auto uid = std::to_string(user.uid);
  fs::path passwd = fs::path(kGuestRun) / "passwd";
  fs::path group = fs::path(kGuestRun) / "group";
  write_text(passwd,
             filtered("/etc/passwd",
                      user.name + ":x:" + uid + ":" + uid + "::" + user.home + ":/bin/bash"),
             0644);
  write_text(group, filtered("/etc/group", user.name + ":x:" + uid + ":"), 0644);
  // Binding over the file changes only what this mount namespace sees; the host's own file stays
  // as it is.
  check(::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), "bind /etc/passwd");
  check(::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), "bind /etc/group");
}

// A new network namespace starts with lo down. The flags are read first so that IFF_UP is added to
// those already set, and a failure leaves the guest running without loopback.
void bring_up_loopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ::ioctl(fd, SIOCSIFFLAGS, &request);
  }
  ::close(fd);
}

// sshd -i serves a single connection on its stdin and stdout, so each connect request gets its own
// process. The parent drops its copy at once, also when fork fails; otherwise the peer would not
// see the connection end while this process held it.
void start_sshd(int connection) {
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(connection);
    return;
  }
  // Blocked and ignored signals both survive exec, so they are reset here lest sshd inherit them.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
  // The received descriptor is close-on-exec, but its dup2 copies on 0 and 1 are not, so those are
  // what sshd keeps.
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(connection, 0);
  ::dup2(connection, 1);
  ::dup2(null, 2);
  ::close(kControlFd);
  std::string config = std::string(kGuestRun) + "/sshd_config";
  ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-i", "-f", config.c_str(), nullptr);
  ::_exit(127);
}

void reply(const char* text) {
  ::send(kControlFd, text, std::strlen(text), MSG_NOSIGNAL);
}

[[noreturn]] void serve(int poweroff_fifo) {
  for (;;) {
    // Orphans in a pid namespace are handed to pid 1, so this reaps them along with the sshd
    // children. The 200 ms poll limit brings the loop back here even when no request comes.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    pollfd fds[2] = {{kControlFd, POLLIN, 0}, {poweroff_fifo, POLLIN, 0}};
    int ready = ::poll(fds, 2, 200);
    if (ready <= 0) continue;
    // Leaving as pid 1 is the power-off: the kernel ends the remaining guest processes.
    if (fds[1].revents & POLLIN) ::_exit(0);
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[64];
    char control[CMSG_SPACE(sizeof(int))];
    iovec io{buffer, sizeof buffer - 1};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The flag marks a passed descriptor close-on-exec as it arrives, with no gap before a
    // separate fcntl.
    ssize_t got = ::recvmsg(kControlFd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ::_exit(1);  // the runner has gone
    // One read is taken as one whole request and compared exactly, so "pause" followed by a line
    // break would not match.
    std::string request(buffer, static_cast<std::size_t>(got));
    int passed = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
      }
    }
    if (request == "connect" && passed >= 0) {
      start_sshd(passed);
    } else if (request == "pause") {
      ::kill(-1, SIGSTOP);
      // kill(-1) spares the calling process, so this loop goes on running and can still take the
      // resume request.
      reply("ok");
    } else if (request == "resume") {
      ::kill(-1, SIGCONT);
      reply("ok");
    } else if (request == "poweroff") {
      ::_exit(0);
    } else if (passed >= 0) {
      ::close(passed);
    }
  }
}

}  // namespace

// The order matters: folders are opened and the seed and host key read while the host's paths are
// visible, then /tmp and /home are covered, then the saved folders are bound from their
// descriptors. The runner hears "ready" last.
int guest_init_main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 3) die("usage: guest-init <folder> <seed> [shares]");
  fs::path folder = argv[1];
  fs::path seed = argv[2];
  std::vector<GuestShare> shares;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto equals = arg.find('=');
    // Searching from the equals sign leaves later colons to the path: src=ro:/a:b has equals at 3
    // and colon at 6, giving the tag src, the mode ro and the path /a:b.
    auto colon = arg.find(':', equals);
    if (equals == std::string::npos || colon == std::string::npos) die("bad share " + arg);
    GuestShare share;
    share.tag = arg.substr(0, equals);
    share.read_only = arg.substr(equals + 1, colon - equals - 1) == "ro";
    share.path = arg.substr(colon + 1);
    shares.push_back(std::move(share));
  }

  // Without private propagation, the mounts below could spread to the host's mount namespace, so
  // this comes before the first of them.
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "private mounts");
  int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) die(folder.string() + ": " + std::strerror(errno));
  for (auto& share : shares) {
    share.fd = ::open(share.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (share.fd < 0) die(share.path.string() + ": " + std::strerror(errno));
  }

  // Everything read from the host's /tmp is read before the guest's own /tmp hides it.
  mount_tmpfs("/run", "mode=0755");
  ::mkdir(kGuestRun, 0755);
  fs::path seed_copy = fs::path(kGuestRun) / "seed";
  // With an empty seed argument both stay empty, and read_user falls back on its defaults.
  YAML::Node user_data, meta_data;
  if (!seed.empty()) {
    // No iso9660 in every kernel: the seed is read by xorriso rather than mounted.
    if (!run({"/usr/bin/xorriso", "-osirrox", "on", "-indev", seed.string(), "-extract", "/",
              seed_copy.string()})) {
      die("couldn't read the seed " + seed.string());
    }
    try {
      user_data = YAML::LoadFile((seed_copy / "user-data").string());
      meta_data = YAML::LoadFile((seed_copy / "meta-data").string());
    } catch (const YAML::Exception& e) {
      die(std::string("seed: ") + e.what());
    }
  }
  GuestUser user = read_user(user_data);
  fs::path keys_folder = folder / "guest-ssh";
  ::mkdir(keys_folder.c_str(), 0700);
  fs::path host_key = keys_folder / "ssh_host_ed25519_key";
  // The key stays in the VM folder, so a guest started again from that folder shows ssh clients
  // the same host key.
  if (!fs::exists(host_key) &&
      !run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key.string()})) {
    die("couldn't make the guest's host key");
  }
  // Kept in memory because the VM folder may lie under /tmp, which is about to be covered; it is
  // written out again under kGuestRun.
  std::string key_text = read_text(host_key);
  fs::path home_source = folder / "guest-home" / user.name;
  fs::create_directories(home_source);
  ::chown(home_source.c_str(), user.uid, user.uid);
  int home_fd = ::open(home_source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (home_fd < 0) die(home_source.string() + ": " + std::strerror(errno));

  mount_tmpfs("/tmp", "mode=1777");
  // A proc mounted from inside the pid namespace shows the guest's processes rather than the
  // host's.
  check(::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), "proc");
  if (meta_data && meta_data["local-hostname"]) {
    auto name = meta_data["local-hostname"].as<std::string>();
    ::sethostname(name.data(), name.size());
  }
  bring_up_loopback();
  bind_accounts(user);

  mount_tmpfs("/home", "mode=0755");
  fs::create_directories(user.home);
  // The home is backed by the VM folder, so its files outlast the guest, unlike the tmpfs around
  // it.
  bind_fd(home_fd, user.home, false);

  // The shares go where the seed's mount lines put them, as cloud-init would mount them.
  std::map<std::string, std::string> mount_points;
  if (user_data["mounts"]) {
    for (const auto& entry : user_data["mounts"]) {
      if (entry.IsSequence() && entry.size() >= 2) {
        mount_points[entry[0].as<std::string>()] = unescape_spaces(entry[1].as<std::string>());
      }
    }
  }
  for (const auto& share : shares) {
    auto it = mount_points.find(share.tag);
    // A share that no mount line names appears at its own host path.
    fs::path target = it != mount_points.end() ? fs::path(it->second) : share.path;
    std::error_code ec;
    // An error is left to bind_fd: if the target is missing, its mount fails and die names the
    // target.
    fs::create_directories(target, ec);
    bind_fd(share.fd, target, share.read_only);
  }

  // Guest programs the tests and the attach program use: cloud-init's status and power-off.
  mount_tmpfs("/usr/local/bin", "mode=0755");
  // The mode 0622 set below lets the guest's ordinary user write to the fifo, while only its owner
  // may read it.
  fs::path fifo = fs::path(kGuestRun) / "poweroff";
  ::mkfifo(fifo.c_str(), 0600);
  ::chmod(fifo.c_str(), 0622);
  write_text("/usr/local/bin/cloud-init", "#!/bin/sh\necho 'status: done'\n", 0755);
  write_text("/usr/local/bin/poweroff", "#!/bin/sh\necho off > " + fifo.string() + "\n", 0755);
  // Opening for reading and writing keeps a writer on the fifo at all times, so poll reports no
  // hang-up when the poweroff script closes its end.
  int poweroff_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);

  fs::path guest_key = fs::path(kGuestRun) / "ssh_host_ed25519_key";
  // sshd refuses a private host key that others can read, hence 0600.
  write_text(guest_key, key_text, 0600);
  std::string authorized;
  for (const auto& key : user.keys) authorized += key + "\n";
  write_text(fs::path(kGuestRun) / "authorized_keys", authorized, 0644);
  write_text(fs::path(kGuestRun) / "sshd_config",
             "HostKey " + guest_key.string() + "\n" + "AuthorizedKeysFile " + kGuestRun +
                 "/authorized_keys\n"
                 "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                 "PermitRootLogin prohibit-password\nStrictModes no\nPidFile none\n"
                 "AcceptEnv LANG LC_*\nSubsystem sftp internal-sftp\n",
             0644);
  ::mkdir("/run/sshd", 0755);

  // Sent once sshd's files and /run/sshd are in place, since a connection may be passed as soon as
  // the runner reads it.
  reply("ready");
  serve(poweroff_fd);
}

}  // namespace ot::platform
