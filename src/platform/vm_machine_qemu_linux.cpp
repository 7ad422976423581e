// The QEMU backend: QEMU runs as the runner's child (ended with it), driven over QMP from a
// private runtime folder. Memory saves are migrations into a descriptor the runner opened, so
// QEMU never opens a path it was given by anyone; disk formats are always stated, never probed.
#include <fcntl.h>
#include <linux/kvm.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/utf8.hpp"
#include "platform/child_process.hpp"
#include "platform/qmp_client.hpp"
#include "platform/vm_backends_linux.hpp"

namespace ot::platform {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kGuestNet = "192.168.64.0/24";
// QEMU's user network puts the host side at this address and leases from kGuestAddress upward. The
// machine has one network card, so guest_address() can name its address without asking the guest.
constexpr const char* kGuestHost = "192.168.64.1";
constexpr const char* kGuestAddress = "192.168.64.15";
constexpr const char* kVirtiofsd = "/usr/lib/qemu/virtiofsd";
// How long a migration step waits for QEMU to leave the previous migration, and how often it
// looks.
constexpr std::chrono::seconds kSettleLimit{60};
// With the limit above this comes to at most about 1200 looks.
constexpr std::chrono::milliseconds kSettlePoll{50};

bool is_arm() {
#if defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

fs::path qemu_program() {
  return is_arm() ? "/usr/bin/qemu-system-aarch64" : "/usr/bin/qemu-system-x86_64";
}

// Searched in the same order as efi_vars_template(), since the code image and the variable store
// must be of the same build: a 4M image doesn't work with a store of the older size. An empty path
// means no firmware was found.
fs::path firmware_code() {
  for (const char* path : {"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_CODE.fd",
                           "/usr/share/AAVMF/AAVMF_CODE.fd"}) {
    if (::access(path, R_OK) == 0) return path;
  }
  return {};
}

bool kvm_usable() {
  // Tests ask for the emulator to run as hosts without hardware virtualization do.
  const char* accel = std::getenv("OT_VM_ACCEL");
  if (accel != nullptr && std::string_view(accel) == "tcg") return false;
  // Opening for reading and writing tests the permission as well as the presence of the device; a
  // user without access to it gets the emulator.
  int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  int version = ::ioctl(fd, KVM_GET_API_VERSION, 0);
  ::close(fd);
  return version == KVM_API_VERSION;
}

// Decides how connect_guest reaches the guest: over the socket device when this is true, otherwise
// through a TCP port forwarded on the loopback address.
bool vhost_vsock_usable() {
  int fd = ::open("/dev/vhost-vsock", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Wants six pairs of hex digits in either case with a colon at indexes 2, 5, 8, 11 and 14.
// "52:54:00:12:34:56" passes, the same with dashes doesn't.
bool valid_mac(const std::string& text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2 ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

std::string random_local_mac() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[6] = {};
  random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  // Clears the multicast bit and sets the locally administered one: 0x01 becomes 0x02 and 0xff
  // becomes 0xfe. A multicast address would not work as a network card's own.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0xfe) | 0x02);
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2],
                     bytes[3], bytes[4], bytes[5]);
}

// QEMU's option values separate with commas; a comma in a path is written twice.
std::string option_path(const fs::path& path) {
  std::string out;
  // A folder "a,b" comes out as "a,,b". Written once, the comma would end the value and QEMU would
  // read "b" as an option of its own.
  for (char c : path.string()) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// A child of the runner that dies with it, its standard error kept for error texts.
struct Child {
  pid_t pid = -1;
  // The read end of the child's standard error. Whoever gets the Child closes it: watch() for
  // QEMU, launch() for a file server.
  int err = -1;
};

// Success means only that the fork worked. A program that can't be executed ends with status 127
// and a failed read-only mount with 126, so callers learn of it from a socket that doesn't appear
// or a QMP connection that fails.
std::expected<Child, std::string> spawn(const std::vector<std::string>& args,
                                        const std::optional<fs::path>& read_only_bind) {
  int pipe_fds[2];
  // Close-on-exec on both ends leaves the program just the copy made on its descriptor 2. Reading
  // therefore ends when the program does, and children started later don't hold the pipe open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(core::describe_errno(errno));
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Taken before the fork, like argv: the runner has other threads, so the child must not allocate
  // memory.
  const char* bind = read_only_bind ? read_only_bind->c_str() : nullptr;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    // exec keeps the signal mask, so signals the runner has blocked would stay blocked in QEMU and
    // the file servers.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(pipe_fds[1], 2);
    // The order counts. The private propagation must come before the bind, or the mounts could
    // reach the host's view, and the read-only flag needs its own remount because the kernel
    // ignores it when a bind is first made.
    if (bind != nullptr) {
      // The folder is read-only in the file server's own view of it, so the guest can't write
      // it whatever it mounts.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(bind, bind, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
          ::mount(nullptr, bind, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        ::_exit(126);
      }
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    int err = errno;
    ::close(pipe_fds[0]);
    return std::unexpected(core::describe_errno(err));
  }
  return Child{pid, pipe_fds[0]};
}

// launch() starts the file servers and QEMU, watch() follows the process on a thread, and ended()
// settles whatever is still pending when it goes. Commands are answered asynchronously: posted()
// brings the replies back to the main queue, where the state and the stored callbacks are changed.
class QemuMachine : public Machine {
 public:
  QemuMachine(MachineConfig config, MachineHost& host)
      : config_(std::move(config)), host_(host), kvm_(kvm_usable()), vsock_(vhost_vsock_usable()) {
    // Done once here, so the address stays the same for the life of this object however often the
    // command line is built.
    if (!valid_mac(config_.mac)) config_.mac = random_local_mac();
  }

  ~QemuMachine() override {
    for (pid_t pid : helpers_) ::kill(pid, SIGKILL);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    qmp_.reset();
    // Set only when a launch failed before its QMP connection; a successful launch has already
    // removed the folder and cleared this.
    if (!runtime_.empty()) {
      std::error_code ec;
      fs::remove_all(runtime_, ec);
    }
  }

  std::expected<void, std::string> validate() const override {
    if (::access(qemu_program().c_str(), X_OK) != 0) {
      return std::unexpected(qemu_program().string() + " is missing (install QEMU)");
    }
    if (firmware_code().empty()) return std::unexpected("no EFI firmware found (install ovmf)");
    if (!config_.shares.empty() && ::access(kVirtiofsd, X_OK) != 0) {
      return std::unexpected(std::string(kVirtiofsd) + " is missing");
    }
    // The disk is always a qcow2 image made by the host; its header is checked, never guessed
    // from, so a guest that writes one into a raw disk can't point QEMU at host files.
    std::ifstream disk(config_.disk, std::ios::binary);
    char magic[4] = {};
    // A file shorter than four bytes fails the read and is reported like one that can't be opened.
    if (!disk || !disk.read(magic, 4)) {
      return std::unexpected(fmt::format("can't open the disk {}", config_.disk.string()));
    }
    if (std::memcmp(magic, "QFI\xfb", 4) != 0) {
      return std::unexpected(fmt::format("{} is not a qcow2 image", config_.disk.string()));
    }
    if (::access(config_.disk.c_str(), R_OK | W_OK) != 0) {
      return std::unexpected(config_.disk.string() + ": " + core::describe_errno(errno));
    }
    if (config_.seed && ::access(config_.seed->c_str(), R_OK) != 0) {
      return std::unexpected(config_.seed->string() + ": " + core::describe_errno(errno));
    }
    for (const auto& share : config_.shares) {
      if (!fs::is_directory(share.path))
        return std::unexpected(share.path.string() + ": not a folder");
    }
    return {};
  }
  std::expected<void, std::string> validate_save_restore() const override { return {}; }

  bool can_save_memory() const override { return config_.shares.empty() || migrates_shares(); }

  std::vector<std::string> start_warnings() const override {
    std::vector<std::string> out;
    if (!kvm_) {
      out.push_back("no hardware virtualization here (/dev/kvm); this VM runs emulated and slowly");
    }
    if (!can_save_memory()) {
      out.push_back(fmt::format(
          "this VM's shared folders keep QEMU {} from saving its memory: closing it shuts it "
          "down instead",
          version_));
    }
    return out;
  }

  MachineState state() const override { return state_.load(); }

  void start(Done done) override {
    state_ = MachineState::starting;
    // Blocks this turn until QMP is connected or the attempt has failed. QEMU is started with its
    // CPUs held, so the guest runs nothing before the "cont" below.
    auto launched = launch(false);
    if (!launched) {
      state_ = MachineState::stopped;
      done(std::unexpected(launched.error()));
      return;
    }
    qmp_->execute("cont", nullptr, posted([this, done](const QmpAnswer& r) {
                    if (!r) {
                      // Unlike the failed launch above, QEMU is still there, so the state is error
                      // and not stopped.
                      state_ = MachineState::error;
                      done(std::unexpected(r.error));
                      return;
                    }
                    state_ = MachineState::running;
                    read_forward();
                    done({});
                  }));
  }

  void pause(Done done) override {
    simple("stop", MachineState::pausing, MachineState::paused, done);
  }
  void resume(Done done) override {
    simple("cont", MachineState::resuming, MachineState::running, done);
  }

  void save_state(const fs::path& file, Done done) override {
    if (!can_save_memory()) {
      done(std::unexpected(
          fmt::format("shared folders can't be saved with the VM's memory by QEMU {}", version_)));
      return;
    }
    // Opened before the state changes, so a failure leaves the machine as it was. O_NOFOLLOW
    // refuses a symbolic link as the last part of the path, and mode 0600 keeps a newly made
    // memory image to its owner.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      done(std::unexpected(fmt::format("{}: {}", file.string(), core::describe_errno(errno))));
      return;
    }
    state_ = MachineState::saving;
    // Stored before the migration is asked for, because the event that completes it comes apart
    // from the command's reply. The machine counts as paused after a failure too, so the caller
    // can resume it.
    migration_done_ = [this, done](std::expected<void, std::string> r) {
      state_ = MachineState::paused;
      done(r);
    };
    when_migration_settled(
        std::chrono::steady_clock::now() + kSettleLimit,
        [this, fd](std::expected<void, std::string> settled) {
          // This callback owns fd from here. It is closed either on this path or when "getfd" has
          // been answered.
          if (!settled) {
            ::close(fd);
            return finish_migration(std::unexpected(settled.error()));
          }
          // Hands QEMU its own copy of the descriptor under a name that "migrate" then refers to.
          // The runner's copy must stay open until the answer and is of no use after it.
          qmp_->execute("getfd", {{"fdname", "ot-state"}}, posted([this, fd](const QmpAnswer& r) {
                          ::close(fd);
                          if (!r) return finish_migration(std::unexpected(r.error));
                          qmp_->execute("migrate", {{"uri", "fd:ot-state"}},
                                        posted([this](const QmpAnswer& m) {
                                          // A good reply only says the migration began; its end
                                          // comes as a MIGRATION event through on_event(). A
                                          // refusal brings no such event, so it is answered here.
                                          if (!m) finish_migration(std::unexpected(m.error));
                                        }));
                        }),
                        fd);
        });
  }

  void restore_state(const fs::path& file, Done done) override {
    state_ = MachineState::restoring;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      state_ = MachineState::stopped;
      done(std::unexpected(
          fmt::format("{}: {}", file.filename().string(), core::describe_errno(errno))));
      return;
    }
    // Starts QEMU waiting for an incoming migration without a source yet, which leaves time to
    // pass the descriptor over QMP first.
    auto launched = launch(true);
    if (!launched) {
      ::close(fd);
      state_ = MachineState::stopped;
      done(std::unexpected(launched.error()));
      return;
    }
    // Kept apart from migration_done_ so that ended() can tell a QEMU that died while loading and
    // give its error to this caller, not to the host as a stop notice.
    restore_done_ = done;
    migration_done_ = [this](std::expected<void, std::string> r) {
      auto finish = std::move(restore_done_);
      restore_done_ = nullptr;
      // Empty when the caller was already answered, as ended() does when QEMU goes away first.
      if (!finish) return;
      if (!r) {
        stop_quietly();
        state_ = MachineState::stopped;
        finish(r);
        return;
      }
      // A state that loaded into a machine QEMU can't run is as unrestorable as a broken file.
      qmp_->execute(
          "query-status", nullptr, posted([this, finish](const QmpAnswer& status) {
            // A failed query leaves this empty, which is none of the accepted states, so it takes
            // the error path with the query's own error text.
            std::string run_state = status ? status.value.value("status", "") : "";
            if (run_state != "paused" && run_state != "postmigrate" && run_state != "prelaunch") {
              stop_quietly();
              state_ = MachineState::stopped;
              finish(std::unexpected(fmt::format("the restored machine can't run (QEMU state {})",
                                                 run_state.empty() ? status.error : run_state)));
              return;
            }
            state_ = MachineState::paused;
            // The new QEMU process picked its own forward port, so it is read here as after a
            // normal start.
            read_forward();
            finish({});
          }));
    };
    // The same hand-over as in save_state, but with no wait for an earlier migration: this QEMU is
    // fresh and has had none.
    qmp_->execute("getfd", {{"fdname", "ot-state"}}, posted([this, fd](const QmpAnswer& r) {
                    ::close(fd);
                    if (!r) return finish_migration(std::unexpected(r.error));
                    qmp_->execute("migrate-incoming", {{"uri", "fd:ot-state"}},
                                  posted([this](const QmpAnswer& m) {
                                    if (!m) finish_migration(std::unexpected(m.error));
                                  }));
                  }),
                  fd);
  }

  // Presses the virtual power button. A guest may ignore it, so nothing is awaited here; if it
  // does shut down, the SHUTDOWN event and then ended() lead to guest_did_stop.
  void request_stop() override {
    if (qmp_) qmp_->execute("system_powerdown", nullptr, nullptr);
  }

  void stop(Done done) override {
    state_ = MachineState::stopping;
    // Makes ended() answer stop_done_ instead of telling the host, whether QEMU follows "quit" or
    // is killed.
    forced_ = true;
    stop_done_ = std::move(done);
    if (qmp_) qmp_->execute("quit", nullptr, nullptr);
    // Copied for the thread, since pid_ belongs to the main queue and is -1 once ended() has run.
    pid_t pid = pid_;
    // A QEMU that doesn't quit in time is killed.
    std::thread([pid] {
      std::this_thread::sleep_for(10s);
      if (pid > 0) ::kill(pid, SIGKILL);
    }).detach();
  }

  std::expected<SocketFd, std::string> connect_guest(std::uint32_t port) override {
    if (vsock_) {
      SocketFd socket(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!socket) return std::unexpected(core::describe_errno(errno));
      sockaddr_vm address{};
      address.svm_family = AF_VSOCK;
      address.svm_cid = cid_;
      address.svm_port = port;
      if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(core::describe_errno(errno));
      }
      return socket;
    }
    // Without the socket device only SSH is forwarded. The port is also 0 until the answer to
    // read_forward() has arrived, so a connection tried before then is refused like one to a
    // closed port.
    if (port != 22 || forward_port_ == 0)
      return std::unexpected(core::describe_errno(ECONNREFUSED));
    SocketFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(core::describe_errno(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(forward_port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return std::unexpected(core::describe_errno(errno));
    }
    return socket;
  }

  std::string guest_address() const override { return kGuestAddress; }

 private:
  // QEMU 8.2 and later with a virtiofsd that migrates its state can save such a machine.
  bool migrates_shares() const { return major_ > 8 || (major_ == 8 && minor_ >= 2); }

  // Wraps a reply handler so that it runs in a later turn of the main queue. The answer is copied,
  // because the reference ends with the client's callback.
  QmpClient::Reply posted(std::function<void(const QmpAnswer&)> fn) {
    return [this, fn](const QmpAnswer& r) { host_.post([fn, r] { fn(r); }); };
  }

  // Shows the passing state until QEMU answers and returns to the earlier one on a refusal: a
  // pause that fails goes from running to pausing and back to running.
  void simple(const char* command, MachineState during, MachineState after, Done done) {
    MachineState before = state_;
    state_ = during;
    qmp_->execute(command, nullptr, posted([this, before, after, done](const QmpAnswer& r) {
                    if (!r) {
                      state_ = before;
                      done(std::unexpected(r.error));
                      return;
                    }
                    state_ = after;
                    done({});
                  }));
  }

  // QEMU announces a completed migration while its migration thread still holds the machine in
  // "finish-migrate": a `cont` then is refused ("Migration is not finalized yet"), leaving the
  // guest paused, and the next migration finds it "paused due to previous migration". So the
  // step after a migration, and every new one, waits until QEMU has fully left the last one.
  // Main queue; next is called there once, with the reason when the wait ran out or QEMU ended.
  void when_migration_settled(std::chrono::steady_clock::time_point deadline,
                              std::function<void(std::expected<void, std::string>)> next) {
    // ended() clears qmp_, and it can run between the turns of this wait, so the pointer is tested
    // again before the next command.
    if (!qmp_) return next(std::unexpected(std::string("QEMU ended")));
    qmp_->execute("query-migrate", nullptr, posted([this, deadline, next](const QmpAnswer& m) {
                    // A successful answer without a status means no migration has taken place yet.
                    // A failed query gives an empty text, which counts as busy and is tried again
                    // until the deadline.
                    std::string migration = m ? m.value.value("status", "none") : "";
                    if (!qmp_) return next(std::unexpected(std::string("QEMU ended")));
                    qmp_->execute("query-status", nullptr,
                                  posted([this, deadline, next, migration](const QmpAnswer& s) {
                                    std::string run_state = s ? s.value.value("status", "") : "";
                                    // Both answers are needed: the migration can already read
                                    // "completed" while the machine is still in "finish-migrate".
                                    bool busy = run_state == "finish-migrate" ||
                                                run_state.empty() || !migration_is_over(migration);
                                    if (!busy) return next({});
                                    // The deadline is fixed by the first caller and handed on
                                    // unchanged, so repeated looks don't extend it.
                                    if (std::chrono::steady_clock::now() >= deadline) {
                                      return next(std::unexpected(fmt::format(
                                          "QEMU didn't leave its previous migration (migration {}, "
                                          "machine {})",
                                          migration.empty() ? "unknown" : migration,
                                          run_state.empty() ? "unknown" : run_state)));
                                    }
                                    // The pause is slept on a thread of its own so the main queue
                                    // stays free. The next look is posted back, as it uses qmp_.
                                    std::thread([this, deadline, next] {
                                      std::this_thread::sleep_for(kSettlePoll);
                                      host_.post([this, deadline, next] {
                                        when_migration_settled(deadline, next);
                                      });
                                    }).detach();
                                  }));
                  }));
  }

  static bool migration_is_over(const std::string& status) {
    return status == "none" || status == "completed" || status == "failed" || status == "cancelled";
  }

  void finish_migration(std::expected<void, std::string> result) {
    // Taken out before the call, so a late event or the end of QEMU finds nothing to answer a
    // second time, and the callback may start another migration.
    auto done = std::move(migration_done_);
    migration_done_ = nullptr;
    if (done) done(result);
  }

  void on_event(const std::string& name, const Json& data) {
    // QEMU also sends SHUTDOWN when it was told to quit, with guest set to false. Only a shutdown
    // from inside is remembered; ended() reads the flag once the process is gone.
    if (name == "SHUTDOWN" && data.value("guest", false)) {
      host_.post([this] { guest_shutdown_ = true; });
    } else if (name == "MIGRATION") {
      std::string status = data.value("status", "");
      if (status == "completed") {
        host_.post([this] {
          when_migration_settled(
              std::chrono::steady_clock::now() + kSettleLimit,
              [this](std::expected<void, std::string> settled) { finish_migration(settled); });
        });
      } else if (status == "failed") {
        // The event carries only the status, so the reason is fetched with a query of its own.
        qmp_->execute("query-migrate", nullptr, posted([this](const QmpAnswer& r) {
                        std::string why = r ? r.value.value("error-desc", "the migration failed")
                                            : "the migration failed";
                        finish_migration(std::unexpected(why));
                      }));
      }
    } else if (name == "RESET") {
      host_.post([this] {
        // Resets outside the running state, such as those while a machine is being set up, are not
        // reboots of the guest and are not reported.
        if (state_ == MachineState::running) host_.guest_did_reset();
      });
    } else if (name == "GUEST_PANICKED") {
      // ended() lets this outweigh guest_shutdown_, so a panic followed by a shutdown is reported
      // as a panic and not as a normal stop.
      host_.post([this] { panicked_ = true; });
    } else if (name == "STOP") {
      // A stop nobody asked for: QEMU halted the machine on an error it can't go on from
      // (an accelerator's internal error, a failed disk write). The guest would hang unseen.
      host_.post([this] {
        // Pausing and saving halt the machine too, but the state has then already left running,
        // which marks those stops as asked for.
        if (state_ != MachineState::running || !qmp_) return;
        qmp_->execute("query-status", nullptr, posted([this](const QmpAnswer& status) {
                        std::string run_state = status ? status.value.value("status", "") : "";
                        if (run_state != "internal-error" && run_state != "io-error") return;
                        // QEMU's first words name the cause; a register dump follows them.
                        std::string why = first_error();
                        // Kept for ended(), which the kill below brings about. It gives this text
                        // to the host in place of the last line of QEMU's error output, for
                        // example "QEMU halted the machine (io-error): " and the first error line.
                        broken_ = "QEMU halted the machine (" + run_state + ")" +
                                  (why.empty() ? "" : ": " + why);
                        state_ = MachineState::error;
                        if (pid_ > 0) ::kill(pid_, SIGKILL);
                      }));
      });
    }
  }

  // The forward's host port, which QEMU picked itself, as its user network lists it.
  void read_forward() {
    // The socket device needs no forward, and a port already found is kept.
    if (vsock_ || forward_port_ != 0) return;
    qmp_->execute("human-monitor-command", {{"command-line", "info usernet"}},
                  posted([this](const QmpAnswer& r) {
                    if (!r || !r.value.is_string()) return;
                    std::istringstream lines(r.value.get<std::string>());
                    for (std::string line; std::getline(lines, line);) {
                      if (line.find("HOST_FORWARD") == std::string::npos) continue;
                      std::istringstream words(line);
                      std::string protocol, fd, source, port;
                      words >> protocol >> fd >> source >> port;
                      forward_port_ = static_cast<std::uint16_t>(std::atoi(port.c_str()));
                    }
                  }));
  }

  std::vector<std::string> command_line(bool incoming) {
    std::vector<std::string> args = {qemu_program().string(), "-nodefaults", "-no-user-config",
                                     "-display", "none"};
    // In whole mebibytes, rounded down: 2147483648 bytes give "2048M". The shared memory object
    // further down must have exactly the same size, so both use this text.
    std::string memory = std::to_string(config_.memory_bytes / (1024 * 1024)) + "M";
    if (is_arm()) {
      args.insert(args.end(), {"-machine", "virt"});
    } else {
      args.insert(args.end(), {"-machine", "q35"});
    }
    // The "host" CPU model passes the real processor through and needs KVM; the emulator gets the
    // fullest model it can provide itself.
    if (kvm_) {
      args.insert(args.end(), {"-accel", "kvm", "-cpu", "host"});
    } else {
      args.insert(args.end(), {"-accel", "tcg", "-cpu", "max"});
    }
    args.insert(args.end(),
                {"-smp", std::to_string(config_.cpus), "-m", memory, "-uuid", config_.machine_id});
    if (!config_.shares.empty()) {
      // vhost-user file servers map the guest's memory, so it must be shareable.
      args.insert(args.end(), {"-object", "memory-backend-memfd,id=mem,share=on,size=" + memory,
                               "-machine", "memory-backend=mem"});
    }
    // Unit 0 is the firmware's code, shared by the host and read-only; unit 1 is this VM's own
    // variable store and writable. The boot index makes the firmware try the main disk first.
    args.insert(
        args.end(),
        {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + option_path(firmware_code()),
         "-drive", "if=pflash,format=raw,unit=1,file=" + option_path(config_.efi_vars), "-drive",
         "if=none,id=disk0,format=qcow2,file=" + option_path(config_.disk), "-device",
         "virtio-blk-pci,drive=disk0,bootindex=1"});
    if (config_.seed) {
      args.insert(
          args.end(),
          {"-drive", "if=none,id=seed0,format=raw,readonly=on,file=" + option_path(*config_.seed),
           "-device", "virtio-blk-pci,drive=seed0"});
    }
    std::string net = fmt::format("user,id=net0,net={},host={},dhcpstart={}", kGuestNet, kGuestHost,
                                  kGuestAddress);
    // Without network the user network stays, closed to everything but the relay's forward.
    if (!config_.network) net += ",restrict=on";
    // Port 0 lets the system choose a free one, so several VMs can run side by side;
    // read_forward() finds out which. The loopback address keeps the forward off the host's
    // networks.
    if (!vsock_) net += ",hostfwd=tcp:127.0.0.1:0-:22";
    args.insert(args.end(),
                {"-netdev", net, "-device", "virtio-net-pci,netdev=net0,mac=" + config_.mac});
    if (vsock_) {
      args.insert(args.end(), {"-device", fmt::format("vhost-vsock-pci,guest-cid={}", cid_)});
    }
    for (std::size_t i = 0; i < config_.shares.size(); ++i) {
      // The name must match the one launch() gives the file server of the same index, as this
      // socket is where the two meet.
      auto socket = runtime_ / fmt::format("fs{}.sock", i);
      args.insert(
          args.end(),
          {"-chardev", fmt::format("socket,id=fs{},path={}", i, option_path(socket)), "-device",
           fmt::format("vhost-user-fs-pci,chardev=fs{},tag={}", i, config_.shares[i].tag)});
    }
    // append=on keeps console text from earlier runs. wait=off lets QEMU go on before the runner
    // connects to the QMP socket, and -S holds the CPUs until "cont".
    args.insert(args.end(),
                {"-device", "virtio-rng-pci", "-device", "virtio-balloon-pci", "-chardev",
                 "file,id=console,append=on,path=" + option_path(config_.console_log), "-serial",
                 "chardev:console", "-qmp",
                 "unix:" + option_path(runtime_ / "qmp.sock") + ",server=on,wait=off", "-S"});
    // Reports a guest kernel's panic to QEMU, which passes it on as GUEST_PANICKED. It sits on the
    // ISA bus, which the ARM machine doesn't have.
    if (!is_arm()) args.insert(args.end(), {"-device", "pvpanic"});
    if (incoming) args.insert(args.end(), {"-incoming", "defer"});
    return args;
  }

  // Runs in order: the private folder, a file server for each share, QEMU, then the QMP
  // connection. It blocks the calling queue throughout, and incoming only adds the wait for a
  // saved state.
  std::expected<void, std::string> launch(bool incoming) {
    if (runtime_.empty()) {
      // mkdtemp writes the chosen name over the X's in place and makes the folder accessible to
      // its owner only.
      std::string pattern = (fs::temp_directory_path() / "ovm-qemu-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(core::describe_errno(errno));
      runtime_ = pattern;
    }
    // The guest id of the socket device: any free one above the reserved few.
    cid_ = 3 + static_cast<std::uint32_t>(std::hash<std::string>{}(config_.machine_id) % 100000);
    // QEMU connects to these sockets as it starts, so the file servers must be listening before it
    // is launched.
    for (std::size_t i = 0; i < config_.shares.size(); ++i) {
      auto socket = runtime_ / fmt::format("fs{}.sock", i);
      std::vector<std::string> args = {kVirtiofsd, "--socket-path=" + socket.string(),
                                       "-o",       "source=" + config_.shares[i].path.string(),
                                       "-o",       "cache=auto"};
      auto helper =
          spawn(args, config_.shares[i].read_only ? std::optional<fs::path>(config_.shares[i].path)
                                                  : std::nullopt);
      if (!helper) return std::unexpected(std::string(kVirtiofsd) + ": " + helper.error());
      ::close(helper->err);
      helpers_.push_back(helper->pid);
      // Up to 100 waits of 50 ms, so five seconds for a share before the launch fails.
      for (int wait = 0; wait < 100 && !fs::exists(socket); ++wait)
        std::this_thread::sleep_for(50ms);
      if (!fs::exists(socket)) return std::unexpected(std::string(kVirtiofsd) + " didn't start");
    }
    auto child = spawn(command_line(incoming), std::nullopt);
    if (!child) return std::unexpected(qemu_program().string() + ": " + child.error());
    pid_ = child->pid;
    forced_ = false;
    guest_shutdown_ = false;
    // Started before the connection is tried, so that the words of a QEMU that ends at once are
    // collected for last_error() and the process is reaped.
    watch(*child);
    auto client = QmpClient::connect(
        runtime_ / "qmp.sock",
        [this](const std::string& name, const Json& data) { on_event(name, data); });
    if (!client) {
      // QEMU's own words say best why it didn't come up.
      std::this_thread::sleep_for(300ms);
      std::string why = last_error();
      return std::unexpected(why.empty() ? client.error() : why);
    }
    qmp_ = std::move(*client);
    // Every socket in the folder is connected now; the runner may end without its destructors,
    // so nothing is left behind in the temporary folder.
    std::error_code ec;
    fs::remove_all(runtime_, ec);
    runtime_.clear();
    // Known only from a running QEMU. migrates_shares() decides from these numbers whether a
    // machine with shares can be saved.
    major_ = qmp_->major();
    minor_ = qmp_->minor();
    version_ = qmp_->version();
    // Without this capability QEMU sends no MIGRATION events, and a save or a restore would never
    // be seen to finish. It is sent here, ahead of a later migration command.
    qmp_->execute("migrate-set-capabilities",
                  {{"capabilities", Json::array({{{"capability", "events"}, {"state", true}}})}},
                  nullptr);
    return {};
  }

  // Collects QEMU's standard error and waits for it to end, then reports how it ended.
  void watch(Child child) {
    std::thread([this, child] {
      char chunk[4096];
      // Reading goes on until the last holder of the pipe's write end is gone, so the error text
      // is complete before the end is posted. Leaving the pipe unread could block QEMU once it is
      // full.
      for (ssize_t got; (got = ::read(child.err, chunk, sizeof chunk)) > 0;) {
        std::lock_guard lock(err_mutex_);
        stderr_.append(chunk, static_cast<std::size_t>(got));
        // Keeps the last 16 KiB. After longer output the first line that first_error() sees is the
        // start of this remainder, which may be a cut one.
        if (stderr_.size() > 16384) stderr_.erase(0, stderr_.size() - 16384);
      }
      ::close(child.err);
      int status = 0;
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
      host_.post([this, child, status] { ended(child.pid, status); });
    }).detach();
  }

  std::string last_error() {
    std::lock_guard lock(err_mutex_);
    std::string text = core::to_utf8_lossy(stderr_);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // With the trailing newlines gone, this finds the last line that says something: "a\nb\n"
    // gives "b". A single line has no newline left and is returned whole.
    auto start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
  }

  std::string first_error() {
    std::lock_guard lock(err_mutex_);
    std::istringstream lines(core::to_utf8_lossy(stderr_));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) return line;
    }
    return {};
  }

  // Kills QEMU without a notice to the host: forced_ is set but no stop_done_, so ended() has
  // nobody to answer. The callers set the stopped state themselves.
  void stop_quietly() {
    forced_ = true;
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  void ended(pid_t pid, int status) {
    // A process from an earlier launch may be reaped late; its end must not clear the pid and the
    // connection of the current one.
    if (pid != pid_) return;
    pid_ = -1;
    // Cleared before the callbacks below run, so they and the turns still waiting in the queue can
    // see that QEMU is gone.
    qmp_.reset();
    for (pid_t helper : helpers_) ::kill(helper, SIGKILL);
    helpers_.clear();
    MachineState before = state_;
    state_ = MachineState::stopped;
    std::string why = last_error();
    if (why.empty()) why = "QEMU ended (" + ChildEnd{status}.describe() + ")";
    if (restore_done_) {
      // Dropped without a call, because for a restore it would go on to query a QEMU that no
      // longer exists. The caller is answered directly with the reason.
      migration_done_ = nullptr;
      auto finish = std::move(restore_done_);
      restore_done_ = nullptr;
      finish(std::unexpected(why));
      return;
    }
    // A save in progress fails with the same reason, and the function goes on, since the machine's
    // end still has to be reported. The callback sets the state to paused, which is why the
    // earlier state was kept in before.
    if (migration_done_) finish_migration(std::unexpected(why));
    if (forced_) {
      if (stop_done_) std::exchange(stop_done_, nullptr)(std::expected<void, std::string>{});
      return;
    }
    // A launch that failed has already given its error to the caller and set the stopped state, so
    // the process's end is not reported again.
    if (before == MachineState::stopped) return;
    if (!broken_.empty()) {
      host_.did_stop_with_error(std::exchange(broken_, std::string()));
      return;
    }
    // QEMU's exit status alone doesn't tell a guest's shutdown from other ends, so the flags set
    // by the events decide.
    if (guest_shutdown_ && !panicked_) {
      host_.guest_did_stop();
    } else {
      host_.did_stop_with_error(panicked_ ? "the guest's kernel panicked" : why);
    }
  }

  MachineConfig config_;
  MachineHost& host_;
  bool kvm_ = false;
  bool vsock_ = false;
  // Guest ids 0 to 2 are reserved. launch() derives the real one from the machine identifier,
  // between 3 and 100002, so a VM keeps its id when it is started again by the same build.
  std::uint32_t cid_ = 3;
  // Atomic because state() may be called from other threads; the fields around it are left to the
  // main queue.
  std::atomic<MachineState> state_{MachineState::stopped};
  fs::path runtime_;
  pid_t pid_ = -1;
  std::vector<pid_t> helpers_;
  std::unique_ptr<QmpClient> qmp_;
  int major_ = 0, minor_ = 0;
  std::string version_;
  std::uint16_t forward_port_ = 0;
  bool forced_ = false, guest_shutdown_ = false, panicked_ = false;
  std::string broken_;
  Done stop_done_, restore_done_;
  // Set while a save or a restore is under way and emptied by finish_migration(), so at most one
  // migration can be waiting for its answer.
  std::function<void(std::expected<void, std::string>)> migration_done_;
  // Guards stderr_ alone, which the thread of watch() fills while the main queue reads it for
  // error texts.
  std::mutex err_mutex_;
  std::string stderr_;
};

}  // namespace

// An empty path tells create_efi_vars that no template is installed, and it turns that into its
// error.
std::filesystem::path efi_vars_template() {
  for (const char* path : {"/usr/share/OVMF/OVMF_VARS_4M.fd", "/usr/share/OVMF/OVMF_VARS.fd",
                           "/usr/share/AAVMF/AAVMF_VARS.fd"}) {
    if (::access(path, R_OK) == 0) return path;
  }
  return {};
}

std::expected<std::unique_ptr<Machine>, std::string> create_qemu_machine(
    const MachineConfig& config, MachineHost& host) {
  // Making the object only probes the two devices. Missing programs, firmware or files are found
  // later by validate().
  return std::make_unique<QemuMachine>(config, host);
}

}  // namespace ot::platform
