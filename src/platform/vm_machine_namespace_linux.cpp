// The namespace guest: a test backend that boots in milliseconds. Its "memory" is a small state
// file (the guest's processes are not kept), so a restore starts a fresh guest; everything the
// runner does around the machine runs for real.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_io.hpp"
#include "core/random.hpp"
#include "platform/child_process.hpp"
#include "platform/vm_backends_linux.hpp"

namespace ot::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStateHeader = "ombrel namespace guest state 1\n";
// request() waits on the calling queue, so this is also how long a silent guest can hold up the
// runner's other work.
constexpr std::chrono::seconds kReplyLimit{5};

fs::path own_folder() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Control messages go over a socket pair shared with the guest's init. pause and resume wait for
// the answer in the calling turn, while booting and the guest's end are awaited on a thread that
// posts back, so the members change only on the main queue.
class NamespaceMachine : public Machine {
 public:
  NamespaceMachine(MachineConfig config, MachineHost& host)
      : config_(std::move(config)), host_(host), init_(own_folder() / "ombrel-vm-guest-init") {}

  ~NamespaceMachine() override {
    // The guest's init is pid 1 of its namespace, so killing it makes the kernel end the guest's
    // other processes too. Reaping is left to the thread boot() started.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  std::expected<void, std::string> validate() const override {
    if (::geteuid() != 0) return std::unexpected("the namespace machine needs root");
    if (::access(init_.c_str(), X_OK) != 0) {
      return std::unexpected(init_.string() + ": " + core::describe_errno(errno));
    }
    if (::access("/usr/sbin/sshd", X_OK) != 0) return std::unexpected("/usr/sbin/sshd is missing");
    if (::access(config_.disk.c_str(), R_OK | W_OK) != 0) {
      return std::unexpected(config_.disk.string() + ": " + core::describe_errno(errno));
    }
    if (config_.seed && ::access(config_.seed->c_str(), R_OK) != 0) {
      return std::unexpected(config_.seed->string() + ": " + core::describe_errno(errno));
    }
    for (const auto& share : config_.shares) {
      if (!fs::is_directory(share.path)) {
        return std::unexpected(share.path.string() + ": not a folder");
      }
    }
    return {};
  }
  std::expected<void, std::string> validate_save_restore() const override { return {}; }

  MachineState state() const override { return state_.load(); }

  // Returns before the guest is up. The state stays starting until the init's first message has
  // been handled in a posted turn.
  void start(Done done) override {
    state_ = MachineState::starting;
    boot(std::move(done), false);
  }

  // Unlike start, this calls done before it returns. A refusal or a missing answer puts the state
  // back to running, as the guest was not stopped.
  void pause(Done done) override {
    state_ = MachineState::pausing;
    auto result = request("pause");
    state_ = result ? MachineState::paused : MachineState::running;
    done(result);
  }

  void resume(Done done) override {
    state_ = MachineState::resuming;
    auto result = request("resume");
    state_ = result ? MachineState::running : MachineState::paused;
    done(result);
  }

  void save_state(const fs::path& file, Done done) override {
    state_ = MachineState::saving;
    // The generation is raised before it is written, so the first save of this object holds 1, the
    // second 2.
    nlohmann::json body = {{"boot", boot_id_}, {"generation", ++generation_}};
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << kStateHeader << body.dump() << "\n";
    // Closing flushes the buffer, so a disk that fills up only now still shows in the stream's
    // state tested below.
    out.close();
    state_ = MachineState::paused;
    if (!out) {
      // Streams need not set errno, and a zero would describe a success; EIO stands in then.
      done(std::unexpected(fmt::format("couldn't write {}: {}", file.string(),
                                       core::describe_errno(errno ? errno : EIO))));
      return;
    }
    done({});
  }

  void restore_state(const fs::path& file, Done done) override {
    state_ = MachineState::restoring;
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    // The header is tested first, which keeps the substr in range for a short or empty file. The
    // rest only has to parse as JSON; its boot and generation values are not read back.
    bool readable = content.starts_with(kStateHeader) &&
                    nlohmann::json::accept(content.substr(kStateHeader.size()));
    if (!readable) {
      state_ = MachineState::stopped;
      done(std::unexpected(fmt::format("{} is not a saved guest state", file.filename().string())));
      return;
    }
    boot(std::move(done), true);
  }

  void request_stop() override { (void)send("poweroff", -1); }

  void stop(Done done) override {
    state_ = MachineState::stopping;
    // Tells ended() that this end was asked for, so it answers stopped_done_ and sends the host no
    // stop notice. ended() runs in a later turn, so storing the callback after the kill is early
    // enough.
    forced_ = true;
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    stopped_done_ = std::move(done);
  }

  std::expected<SocketFd, std::string> connect_guest(std::uint32_t port) override {
    if (state_ != MachineState::running) return std::unexpected("the guest isn't running");
    // Only the SSH port is served. Another port gets the error a real connection to a closed port
    // would give.
    if (port != 22) return std::unexpected(core::describe_errno(ECONNREFUSED));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return std::unexpected(core::describe_errno(errno));
    }
    // Both ends have an owner here, so an error closes both. On success theirs is closed on
    // return, which leaves the guest's copy as the only other end; when the guest closes it, the
    // caller reads end of file.
    SocketFd ours(pair[0]), theirs(pair[1]);
    if (auto sent = send("connect", theirs.get()); !sent) return std::unexpected(sent.error());
    return ours;
  }

  std::string guest_address() const override { return "192.168.64.15"; }

 private:
  std::expected<void, std::string> send(std::string_view text, int fd) {
    if (!control_) return std::unexpected("the guest isn't running");
    return send_with_descriptor(control_.get(), text, fd);
  }

  // Sends one command and waits for its answer, "ok" or an error text that is passed on as it is.
  // The socket keeps message boundaries, so one receive is one whole answer and needs no further
  // parsing.
  std::expected<void, std::string> request(std::string_view text) {
    if (auto sent = send(text, -1); !sent) return sent;
    char answer[64];
    auto got = receive_some(control_, answer, sizeof answer, kReplyLimit);
    if (!got) return std::unexpected(got.error());
    if (!*got || **got == 0) return std::unexpected("the guest didn't answer");
    if (std::string_view(answer, **got) != "ok") {
      return std::unexpected(std::string(answer, **got));
    }
    return {};
  }

  // Starts the guest's init in new namespaces; done runs once it is ready (or could not be).
  void boot(Done done, bool paused) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      state_ = MachineState::stopped;
      done(std::unexpected(core::describe_errno(errno)));
      return;
    }
    boot_id_ = core::random_hex(8);
    // Built before the clone, because the child of a threaded process must not allocate. The
    // seed's place is kept with an empty argument when there is none, so shares start at the third
    // argument; a read-only share "docs" of /srv/docs becomes "docs=ro:/srv/docs".
    std::vector<std::string> args = {init_.string(), config_.folder.string(),
                                     config_.seed ? config_.seed->string() : ""};
    for (const auto& share : config_.shares) {
      args.push_back(share.tag + "=" + (share.read_only ? "ro" : "rw") + ":" + share.path.string());
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not be changed or moved from here
    // until the exec.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // A raw clone without a new stack behaves as fork, with the namespaces made at once: the
    // child is pid 1 of its pid namespace. Only async-signal-safe calls follow in the child.
    long pid =
        ::syscall(SYS_clone,
                  CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | SIGCHLD,
                  nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent sits outside the new pid namespace, where getppid() reads 0; a runner that
      // died before the line above closed its end of the pair, which the init finds at once.
      sigset_t none;
      // A blocked-signal mask survives exec, so the guest would otherwise start with whatever the
      // runner's calling thread had blocked.
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // dup2 onto itself keeps close-on-exec, so the flag is cleared either way.
      ::dup2(pair[1], 3);
      ::fcntl(3, F_SETFD, 0);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pair[1]);
    if (pid < 0) {
      int err = errno;
      ::close(pair[0]);
      state_ = MachineState::stopped;
      done(std::unexpected("couldn't start the guest: " + core::describe_errno(err)));
      return;
    }
    pid_ = static_cast<pid_t>(pid);
    control_ = SocketFd(pair[0]);
    forced_ = false;
    // The thread works on copies: the members belong to the main queue, which may change them
    // while the thread is blocked.
    int control_fd = control_.get();
    pid_t child = pid_;
    // The first message says whether the guest came up; then its end is awaited.
    std::thread([this, control_fd, child, done = std::move(done), paused] {
      char answer[512];
      // The parent closed its copy of the other end above, so an init that dies before it speaks
      // gives end of file here rather than an endless wait. The text is then empty and counts as a
      // failed start.
      ssize_t got = ::recv(control_fd, answer, sizeof answer, 0);
      std::string text = got > 0 ? std::string(answer, static_cast<std::size_t>(got)) : "";
      host_.post([this, text, done, paused] {
        if (text != "ready") {
          // Set before the process is reaped and reported, so ended() finds a machine already
          // stopped and sends no second notice for the same failure.
          state_ = MachineState::stopped;
          // "error no disk" is reported as "no disk": the six characters of the prefix are cut
          // off.
          std::string why = text.starts_with("error ") ? text.substr(6) : "the guest didn't start";
          done(std::unexpected(why));
          return;
        }
        if (paused) {
          // A restored guest boots like a fresh one and is paused at once, which gives the paused
          // machine that restore_state promises. If the pause fails the guest is left running and
          // done gets the error.
          auto stopped = request("pause");
          state_ = stopped ? MachineState::paused : MachineState::running;
          done(stopped);
          return;
        }
        state_ = MachineState::running;
        done({});
      });
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      host_.post([this, status, child] { ended(child, status); });
    }).detach();
  }

  void ended(pid_t child, int status) {
    // The end of an earlier guest may arrive after a new one was booted; it must not clear the new
    // one's pid.
    if (child != pid_) return;
    pid_ = -1;
    bool was_running = state_ != MachineState::stopped;
    state_ = MachineState::stopped;
    if (forced_) {
      // The member is emptied before the callback runs, so it is called once and may itself ask
      // for another operation.
      if (stopped_done_) std::exchange(stopped_done_, nullptr)(std::expected<void, std::string>{});
      return;
    }
    if (!was_running) return;
    // Exit status 0 is the init's word for a shutdown from inside. A signal or another status is
    // reported as an error.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      host_.guest_did_stop();
    } else {
      host_.did_stop_with_error("the guest ended (" + ChildEnd{status}.describe() + ")");
    }
  }

  MachineConfig config_;
  MachineHost& host_;
  fs::path init_;
  std::atomic<MachineState> state_{MachineState::stopped};
  pid_t pid_ = -1;
  SocketFd control_;
  bool forced_ = false;
  // Set by stop() and answered by ended(), once the process has been reaped.
  Done stopped_done_;
  std::string boot_id_;
  std::uint64_t generation_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Machine>, std::string> create_namespace_machine(
    const MachineConfig& config, MachineHost& host) {
  // Checked again by validate(); here it refuses before a machine object exists.
  if (::geteuid() != 0) return std::unexpected("the namespace machine needs root");
  return std::make_unique<NamespaceMachine>(config, host);
}

}  // namespace ot::platform
