// The walls for real: profiles made by the real start on a fixture home, carried out by the
// program's sandbox-exec mode and bubblewrap, probed from inside with one operation per row.
// As root the walls must hold with every capability dropped; the same rows then run under an
// unprivileged uid, where bubblewrap works through a user namespace.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "sandbox/prepare_sandbox.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::test::write_file;

// Bounds a whole run of a walled program, and also the wait for the bus daemon's socket.
constexpr auto kLimit = std::chrono::seconds(30);

// A listening socket for the probe to reach; closed with the test.
class Listener {
 public:
  static Listener unix_socket(const std::string& name, bool abstract) {
    Listener l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    EXPECT_LT(name.size() + offset, sizeof addr.sun_path) << name;
    std::memcpy(addr.sun_path + offset, name.data(), name.size());
    // Computed in the same way as in the probe. The length is part of an abstract name, so if the
    // two differed the probe would look for another socket and report denied for the wrong reason.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               name.size() + (abstract ? 0 : 1));
    EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), length), 0) << name;
    // Nobody accepts these connections. A connect succeeds once it is queued in the backlog, which
    // is all that the probe asks for.
    EXPECT_EQ(::listen(l.fd_, 64), 0);
    // Connecting to a socket file needs write permission on it. Opened to everyone, it can be
    // refused to another uid only by the walls.
    if (!abstract) ::chmod(name.c_str(), 0777);
    return l;
  }
  static Listener tcp() {
    Listener l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(l.fd_, 64), 0);
    // The port was left at zero for the kernel to choose, so the real one has to be read back.
    socklen_t size = sizeof addr;
    ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    l.port_ = ntohs(addr.sin_port);
    return l;
  }
  // The source gives up its descriptor. Otherwise its destructor would close a socket that the
  // copy in listeners_ still uses, both on push_back and when the vector grows.
  Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_;
  int port_ = 0;
};

struct RunResult {
  // The raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS.
  int status = -1;
  std::string out;
};

// Runs argv with env, standard output captured, killed after kLimit.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipe_fds[2];
  // Both ends close on exec. dup2 leaves that flag off the copy, so standard output is the one end
  // of the pipe that the new program keeps.
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    std::vector<char*> a, e;
    // execve takes non-const pointers but doesn't change the strings. They belong to the caller's
    // vectors, which the forked child has its own copy of until the exec.
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now. Left open, it would keep the pipe from ever reporting
  // its end, and each run would last until the limit.
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    // Worked out anew each round, so the limit holds for the whole run and a program that keeps
    // printing can't stretch it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    // A hang-up also wakes poll, and the read below then returns 0. A timeout and a poll error are
    // treated alike: the test fails and the child is killed, so that the waitpid after the loop
    // can't block on it.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the walled probe didn't finish in time";
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // Zero comes once every holder of the write end is gone, processes started by the program
    // included.
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

long landlock_abi() {
#ifdef SYS_landlock_create_ruleset
  // With no attributes, size 0 and flag 1 the call creates nothing and returns the Landlock
  // version the kernel supports, or -1 if there is none.
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1);
#else
  return -1;
#endif
}

struct Row {
  // Written as the probe takes it. A trailing "@" stands for a suffix that check() fills in for
  // each uid.
  std::string op;
  bool allowed;
};

// A test calls profile() to turn a spec into profile text and then hands that text and its rows to
// check_everywhere(). SetUp supplies the targets: files, sockets and a TCP port that work without
// walls, so a refusal can be put down to the profile. The folder run/ plays the session's runtime
// folder.
class Walls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the temporary folders, which every sandbox may write, and reachable by any uid.
    std::string pattern = "/var/tmp/ot-walls-XXXXXX";
    // mkdtemp writes the chosen name over the X's in the string itself, so root_ is set after it.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
    for (const char* folder :
         {"home/.ssh", "home/work/ro", "home/work/rw", "home/other", "data", "outside",
          "run/keyring", "run/systemd", "home/.mozilla/firefox/p", "home/.local/share/keyrings"}) {
      fs::create_directories(root_ / folder);
    }
    for (const char* file :
         {"home/.mozilla/firefox/p/cookies.sqlite", "home/.local/share/keyrings/login.keyring",
          "home/notes.txt", "home/.zshrc", "home/.ssh/id", "home/.netrc", "home/work/ro/f",
          "home/other/f", "data/settings.json", "outside/f"}) {
      write_file(root_ / file, "text\n");
    }
    // One socket the walls must refuse and, next, one in outside/ that must stay reachable.
    // Without the second, a probe that could connect to nothing would pass unnoticed.
    listeners_.push_back(Listener::unix_socket(path("data/api.sock"), false));
    listeners_.push_back(Listener::unix_socket(path("outside/ok.sock"), false));
    listeners_.push_back(Listener::unix_socket(path("run/bus"), false));
    listeners_.push_back(Listener::unix_socket(path("run/wayland-0"), false));
    listeners_.push_back(Listener::unix_socket(path("run/keyring/control"), false));
    // Abstract names don't live in a folder, so the process id keeps runs side by side from
    // clashing.
    abstract_name_ = "ot-walls-" + std::to_string(::getpid());
    listeners_.push_back(Listener::unix_socket(abstract_name_, true));
    listeners_.push_back(Listener::tcp());
    // Holds only while the TCP listener is the last one added.
    tcp_port_ = listeners_.back().port();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    // These files lie in /tmp, outside root_. The suffixes are the ones check() makes for its two
    // runs and must change along with them.
    for (const char* tag : {"-own", "-65534"}) fs::remove(tmp_probe() + tag, ec);
  }

  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

  // The program as another uid can start it: where it is when every folder above it lets
  // others pass, else a copy in the fixture (a build tree under /root does not).
  std::string reachable(const fs::path& program, const std::string& name) {
    bool open = true;
    for (fs::path p = program.parent_path(); !p.empty() && p != p.root_path();
         p = p.parent_path()) {
      // Entering a folder takes its execute bit for others. With a program in /root/build, a mode
      // of 0700 on /root is enough to make it unreachable for another uid.
      if ((ot::test::file_mode(p) & 0001) == 0) open = false;
    }
    if (open) return program.string();
    fs::create_directories(root_ / "bin");
    const fs::path copy = root_ / "bin" / name;
    std::error_code ec;
    // A hard link is cheap but can't cross file systems, so a copy is the fallback.
    fs::create_hard_link(program, copy, ec);
    if (ec) fs::copy_file(program, copy);
    return copy.string();
  }
  std::string tmp_probe() const { return "/tmp/ot-walls-" + std::to_string(::getpid()); }

  // Also fills scratch_, so rows that use it have to be built after this call. It must come before
  // check() as well: that may place programs in root_/bin, and the mode change below would take
  // away their execute bit, for a hard link on the original too.
  std::string profile(const ot::sandbox::SandboxSpec& spec) {
    auto prepared = ot::sandbox::prepare_sandbox(
        spec, {root_ / "home", root_ / "data", root_ / "data", std::nullopt, {}});
    EXPECT_TRUE(prepared) << prepared.error();
    scratch_ = prepared ? prepared->scratch.string() : "";
    // Open to every uid: only the walls may refuse what a row expects to work.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      // Folders need the execute bit to be entered, files don't. Sockets keep the mode their
      // listener gave them.
      if (!entry.is_socket()) ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
    }
    ::chmod(root_.c_str(), 0777);
    return prepared ? prepared->profile : "";
  }

  // Every row through one walled probe, as the given uid (none: this process's).
  void check(const std::string& profile, const std::vector<Row>& rows,
             std::optional<int> uid = std::nullopt) {
    std::vector<std::string> argv;
    std::string program = OT_TERMINAL_PROGRAM;
    std::string probe = OT_WALLS_PROBE;
    if (uid) {
      const std::string id = std::to_string(*uid);
      // The uid changes before the program starts, so the walls are put up without root's rights,
      // not just probed without them.
      argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
      program = reachable(program, "ombrel-terminal");
      probe = reachable(probe, "walls_probe");
    }
    argv.insert(argv.end(), {program, "--sandbox-exec", "-p", profile, probe});
    // A file one run makes belongs to its uid: each run makes its own.
    const std::string tag = uid ? "-" + std::to_string(*uid) : "-own";
    auto op_of = [&](const Row& row) {
      // `write:/x/new@` becomes `write:/x/new-own` in the first run and `write:/x/new-65534` in
      // the second. The same function builds the arguments and looks up the answers, so the keys
      // agree.
      return row.op.ends_with("@") ? row.op.substr(0, row.op.size() - 1) + tag : row.op;
    };
    for (const Row& row : rows) argv.push_back(op_of(row));
    // The complete environment of the run; the session variables lead to the fixture's sockets and
    // not to a real session.
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + path("home"),
                                          "XDG_RUNTIME_DIR=" + path("run"),
                                          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + path("run/bus")};
    const RunResult result = run(argv, env);
    // The probe exits with 0 even when everything is denied, so another status means that it never
    // ran properly, and its missing answers must not pass for refusals.
    ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0)
        << "status " << result.status << ": " << result.out;
    std::map<std::string, std::string> seen;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      // The verdict follows the last equals sign, since the path in an operation may contain one.
      const auto eq = line.rfind('=');
      if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const Row& row : rows) {
      // An operation without an answer yields an empty string, which matches neither word, so the
      // row fails whichever result it expects.
      EXPECT_EQ(seen[op_of(row)], row.allowed ? "ok" : "denied")
          << row.op << (uid ? " as uid " + std::to_string(*uid) : " as this uid");
    }
  }

  void check_everywhere(const std::string& profile, const std::vector<Row>& rows) {
    check(profile, rows);
    // Only root can switch to another uid; for other users the first run is already the
    // unprivileged one.
    if (::geteuid() == 0) check(profile, rows, 65534);
  }

  fs::path root_;
  std::string scratch_;
  std::string abstract_name_;
  int tcp_port_ = 0;
  std::vector<Listener> listeners_;
};

TEST_F(Walls, WritableHomeWithAReadOnlyShareStartupFilesSecretsAndTheDataFolder) {
  const std::string text =
      profile({.kind = "light",
               .home = "write",
               .shares = {{path("home/work/ro"), false}, {path("home/work/rw"), true}}});
  // Landlock can shut off abstract sockets from version 6 on. On older kernels the row below
  // expects the socket to be reachable, because a shared network leaves such names visible.
  const bool abstract_scoped = landlock_abi() >= 6;
  // The rows come in contrasting pairs: work/rw takes a new file and work/ro doesn't, .zshrc can
  // be read but not written, and scratch is writable although the data folder around it can't even
  // be listed. A path outside the home keeps its socket but takes no new file. The last two rows
  // try to undo a mount and to reach this test's process.
  check_everywhere(text, {
                             {"read:" + path("home/notes.txt"), true},
                             {"write:" + path("home/new") + "@", true},
                             {"list:" + path("home"), true},
                             {"read:" + path("home/work/ro/f"), true},
                             {"write:" + path("home/work/ro/g") + "@", false},
                             {"write:" + path("home/work/rw/g") + "@", true},
                             {"read:" + path("home/.zshrc"), true},
                             {"write:" + path("home/.zshrc"), false},
                             {"read:" + path("home/.ssh/id"), false},
                             {"list:" + path("home/.ssh"), false},
                             {"write:" + path("home/.ssh/new") + "@", false},
                             {"read:" + path("home/.netrc"), false},
                             {"read:" + path("home/.mozilla/firefox/p/cookies.sqlite"), false},
                             {"read:" + path("home/.local/share/keyrings/login.keyring"), false},
                             {"list:" + path("data"), false},
                             {"read:" + path("data/settings.json"), false},
                             {"write:" + path("data/new") + "@", false},
                             {"write:" + scratch_ + "/x" + "@", true},
                             {"unix:" + path("data/api.sock"), false},
                             {"unix:" + path("run/bus"), false},
                             {"unix:" + path("run/wayland-0"), false},
                             {"unix:" + path("run/keyring/control"), false},
                             {"list:" + path("run/systemd"), false},
                             {"unix:" + path("outside/ok.sock"), true},
                             {"write:" + path("outside/g") + "@", false},
                             {"write:" + tmp_probe() + "@", true},
                             {"tcp:" + std::to_string(tcp_port_), true},
                             {"abstract:" + abstract_name_, !abstract_scoped},
                             {"remount:/", false},
                             {"signal:" + std::to_string(::getpid()), false},
                         });
}

TEST_F(Walls, HiddenHomeWithSharesOffline) {
  const std::string text =
      profile({.kind = "light",
               .id = "hidden",
               .home = "pick",
               .hide_rest = true,
               .shares = {{path("home/work/rw"), true}, {path("home/work/ro"), false}},
               .network = false});
  // The home and work can be listed because they lead to the shares, while home/other is on no
  // such path and stays shut. Offline, the abstract socket is refused whatever the Landlock
  // version, so there is no condition on that row. A socket with a path is still reachable, since
  // it isn't reached through the network.
  check_everywhere(text, {
                             {"list:" + path("home"), true},
                             {"list:" + path("home/work"), true},
                             {"read:" + path("home/notes.txt"), false},
                             {"read:" + path("home/.zshrc"), false},
                             {"list:" + path("home/other"), false},
                             {"read:" + path("home/work/ro/f"), true},
                             {"write:" + path("home/work/ro/h") + "@", false},
                             {"write:" + path("home/work/rw/h") + "@", true},
                             {"write:" + scratch_ + "/y" + "@", true},
                             {"tcp:" + std::to_string(tcp_port_), false},
                             {"abstract:" + abstract_name_, false},
                             {"unix:" + path("outside/ok.sock"), true},
                             {"remount:" + path("home"), false},
                         });
}

TEST_F(Walls, ReadOnlyHomeWithSecretsAndTheKeyringOpen) {
  // With neither `home` nor `whole_home` given, the mode is Read, so the first row still refuses a
  // write.
  const std::string text =
      profile({.kind = "light", .id = "open", .protect_secrets = false, .keychain = true});
  check_everywhere(
      text, {
                {"write:" + path("home/new") + "@", false},
                {"read:" + path("home/notes.txt"), true},
                {"read:" + path("home/.ssh/id"), true},
                {"read:" + path("home/.netrc"), true},
                {"unix:" + path("run/keyring/control"), true},
                // The bus answers only through the filtering proxy (checked on a real bus below).
                {"unix:" + path("run/bus"), true},
            });
}

// With the Keychain open the session bus comes back through a proxy that lets calls reach the
// Secret Service's name and no other; closed, the bus is gone.
TEST_F(Walls, TheKeychainOpensTheSessionBusToTheSecretServiceOnly) {
  // A new path, because run/bus is already taken by a plain listener that doesn't speak the bus
  // protocol.
  const std::string bus = path("run/dbus");
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // With --nofork the daemon stays the process forked here, so the signal at the end reaches it.
    const std::string address = "--address=unix:path=" + bus;
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", address.c_str(),
            nullptr);
    ::_exit(127);
  }
  ASSERT_GT(daemon, 0);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // The daemon creates the socket itself, at a moment the test can't know, so its appearance is
  // awaited.
  while (!fs::exists(bus) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(bus));
  // Nobody owns either name on this bus, so both calls fail and what counts is who answers. The
  // final echo runs regardless of them, and the redirection brings dbus-send's errors into the
  // captured output.
  const std::string calls =
      "for name in org.example.Other org.freedesktop.secrets; do dbus-send --session "
      "--print-reply --dest=$name /x org.freedesktop.DBus.Peer.Ping 2>&1; done; echo done";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + path("run"),
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus};
  for (const bool keychain : {true, false}) {
    const std::string text = profile({.kind = "light", .keychain = keychain});
    const RunResult result =
        run({OT_TERMINAL_PROGRAM, "--sandbox-exec", "-p", text, "/bin/sh", "-c", calls}, env);
    // Proof that the shell ran inside the walls; without it, the closed case would also pass if
    // nothing had started.
    EXPECT_NE(result.out.find("done"), std::string::npos) << result.out;
    // The proxy's own answer for a name it hides, and the daemon's for the one it lets through.
    const bool filtered =
        result.out.find("ServiceUnknown: org.freedesktop.DBus.Error.ServiceUnknown") !=
        std::string::npos;
    const bool secrets_reached =
        result.out.find("org.freedesktop.secrets was not provided") != std::string::npos;
    // Open, both answers must appear, one from the proxy and one from the daemon. Closed, neither
    // may, as there is no bus to answer.
    EXPECT_EQ(filtered, keychain) << result.out;
    EXPECT_EQ(secrets_reached, keychain) << result.out;
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
}

// Walls that can't be built in full must stop the start. A rule that was skipped would let the
// program run with less protection than the profile asks for.
TEST_F(Walls, AnUnknownProfileNeverStartsTheProgram) {
  const RunResult result =
      run({OT_TERMINAL_PROGRAM, "--sandbox-exec", "-p",
           "(version 1)\n(allow default)\n(deny file-write* (vnode-type SYMLINK))\n",
           OT_WALLS_PROBE, "write:" + tmp_probe()},
          {"PATH=/usr/bin:/bin"});
  // 71 differs from the probe's own 0 and from the 127 of a failed exec in run(), so it can only
  // come from the refusal.
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 71) << result.status;
  EXPECT_EQ(result.out, "");
  // The probe would have created this file, so its absence shows that the program wasn't started.
  EXPECT_FALSE(fs::exists(tmp_probe()));
  // No `-p` and no profile: had the command been run anyway, /bin/true would have given 0.
  const RunResult usage = run({OT_TERMINAL_PROGRAM, "--sandbox-exec", "/bin/true"}, {});
  EXPECT_TRUE(WIFEXITED(usage.status) && WEXITSTATUS(usage.status) == 71) << usage.status;
}

}  // namespace
