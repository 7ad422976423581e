// Start-up runs in a fixed order so the main program can rely on the first lines it reads:
// the control socket's event always comes before the relay's, and both before the machine's
// first word. Everything that touches the machine happens on the main queue.
#include "runner.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>

#include "address.hpp"
#include "config.hpp"
#include "control.hpp"
#include "events.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "platform/run_loop.hpp"
#include "platform/stream_pump.hpp"
#include "platform/vm_machine.hpp"
#include "queue.hpp"
#include "relay.hpp"
#include "saver.hpp"

namespace ot::vmrunner {

namespace {

namespace fs = std::filesystem;
using platform::MachineState;

constexpr std::chrono::seconds kForcedStopAfter{20};
constexpr std::chrono::seconds kProbeLimit{5};
// How long a lease the runner records for its guest lasts.
constexpr std::uint64_t kLeaseSeconds = 86400;

EventWriter& events() {
  static EventWriter writer(1);
  return writer;
}

void emit(const Event& event) {
  events().emit(event);
}

[[noreturn]] void fail(const std::string& message) {
  emit({{"state", "error"}, {"error", message}});
  platform::exit_now(1);
}

class LoopQueue : public Queue {
 public:
  explicit LoopQueue(platform::RunLoop& loop) : loop_(loop) {}
  void post(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    loop_.post_after(delay, std::move(fn));
  }

 private:
  platform::RunLoop& loop_;
};

class Delegate : public platform::MachineHost {
 public:
  Delegate(Queue& queue, std::function<void()> reset) : queue_(queue), reset_(std::move(reset)) {}
  void post(std::function<void()> fn) override { queue_.post(std::move(fn)); }
  void guest_did_stop() override {
    emit({{"state", "stopped"}});
    platform::exit_now(0);
  }
  void did_stop_with_error(std::string description) override { fail("stopped: " + description); }
  void guest_did_reset() override { reset_(); }

 private:
  Queue& queue_;
  std::function<void()> reset_;
};

struct Runner {
  std::vector<std::string> args;
  fs::path dir;
  Config cfg;
  fs::path state_file;
  std::unique_ptr<platform::RunLoop> loop;
  std::unique_ptr<LoopQueue> queue;
  std::unique_ptr<Delegate> delegate;
  std::unique_ptr<platform::Machine> vm;
  std::unique_ptr<Saver> saver;
  std::optional<platform::FileLock> lock;
  AddressSources sources;
  std::atomic<unsigned> boots{0};

  std::optional<std::string> lease_ip() const {
    return vmrunner::lease_ip(cfg.hostname, cfg.mac, sources);
  }

  // The lease record is the host's only trace of the guest's address here: written the first
  // time the guest's ssh answers.
  void probe_guest() {
    if (!cfg.hostname) return;
    std::error_code ec;
    if (fs::exists(sources.lease_file, ec)) return;
    auto answer = std::make_shared<std::promise<std::optional<platform::SocketFd>>>();
    auto future = answer->get_future();
    queue->post([this, answer] {
      if (vm->state() != MachineState::running) {
        answer->set_value(std::nullopt);
        return;
      }
      auto socket = vm->connect_guest(kSshPort);
      answer->set_value(socket ? std::optional(std::move(*socket)) : std::nullopt);
    });
    if (future.wait_for(kProbeLimit) != std::future_status::ready) return;
    auto socket = future.get();
    if (!socket) return;
    char banner[4];
    auto got = platform::receive_some(*socket, banner, sizeof banner, kProbeLimit);
    if (!got || !*got || **got < 4 || std::string_view(banner, 4) != "SSH-") return;
    auto expires = static_cast<std::uint64_t>(std::time(nullptr)) + kLeaseSeconds;
    write_lease_file(sources.lease_file,
                     lease_record(*cfg.hostname, vm->guest_address(), cfg.mac, expires));
  }

  // The lease record belongs to one run of the guest: one kept from an earlier boot would be
  // reported at once, before this boot's ssh answers, and the address it names may be stale.
  void forget_lease() {
    std::error_code ec;
    fs::remove(sources.lease_file, ec);
  }

  void report_ip() {
    // A poll of an earlier boot that finds the address only now stays quiet.
    const unsigned boot = ++boots;
    vmrunner::report_ip([this] { return lease_ip(); }, [this] { probe_guest(); },
                        [this, boot](std::string address) {
                          if (boot != boots) return;
                          emit({{"state", "running"}, {"ip", address}});
                        });
  }

  // A reboot inside the same machine: the guest's ssh and address come back with the new boot.
  void guest_rebooted() {
    forget_lease();
    report_ip();
  }

  void start_warnings() {
    for (const auto& text : vm->start_warnings()) emit({{"state", "warning"}, {"detail", text}});
  }

  void serve_control() {
    fs::path path = cfg.control ? fs::path(*cfg.control) : default_control_path(dir);
    auto listener = bind_unix(path, "control socket path too long: ", "control socket: ");
    if (!listener) fail(listener.error());
    emit({{"state", "control"}, {"socket", path.string()}});
    ControlActions actions;
    actions.save = [this] { saver->save_and_exit(); };
    actions.checkpoint = [this](std::string name, std::function<void(bool)> reply) {
      fs::path folder = dir / "checkpoints";
      std::error_code ec;
      fs::create_directories(folder, ec);
      saver->save(folder / (name + ".vzvmsave"), false, folder / (name + ".disk"),
                  std::move(reply));
    };
    actions.stop = [this] {
      queue->post([this] {
        vm->request_stop();
        queue->post_after(kForcedStopAfter, [this] {
          vm->stop([](std::expected<void, std::string>) { platform::exit_now(0); });
        });
      });
    };
    actions.state = [this] { return vm->state(); };
    actions.address = [this] { return lease_ip(); };
    vmrunner::serve_control(std::move(*listener), std::move(actions));
  }

  void serve_relay() {
    if (!cfg.relay) return;
    fs::path path(*cfg.relay);
    auto listener = bind_unix(path, "socket path too long: ", "socket " + path.string() + ": ");
    if (!listener) fail(listener.error());
    emit({{"state", "relay"}, {"socket", path.string()}});
    vmrunner::serve_relay(std::move(*listener), [this](platform::SocketFd client) {
      auto shared = std::make_shared<platform::SocketFd>(std::move(client));
      queue->post([this, shared] { join_guest(*vm, std::move(*shared)); });
    });
  }

  void start_fresh() {
    forget_lease();
    vm->start([this](std::expected<void, std::string> started) {
      if (!started) fail("start: " + started.error());
      start_warnings();
      emit({{"state", "booting"}});
      report_ip();
    });
  }

  void restore() {
    vm->restore_state(state_file, [this](std::expected<void, std::string> restored) {
      if (!restored) {
        restore_failed(restored.error());
        return;
      }
      vm->resume([this](std::expected<void, std::string> resumed) {
        if (!resumed) fail("resume: " + resumed.error());
        std::error_code ec;
        fs::remove(state_file, ec);
        start_warnings();
        emit({{"state", "resumed"}});
        report_ip();
      });
    });
  }

  // The snapshot is kept aside and the whole process starts again, finding no state file.
  void restore_failed(const std::string& description) {
    std::string name = "state.vzvmsave.failed-" + std::to_string(std::time(nullptr));
    std::error_code ec;
    fs::rename(state_file, dir / name, ec);
    // Left in place, the same file would fail the same way after every restart.
    if (ec) fail("restore: " + description);
    emit({{"state", "warning"},
          {"detail", "couldn't resume the saved memory (" + description +
                         "); starting fresh. The snapshot is kept as " + name}});
    lock.reset();
    platform::exec_self(args);
    fail("restore: " + description);
  }
};

}  // namespace

void run_runner(const std::vector<std::string>& args) {
  platform::ignore_broken_pipe();
  if (args.size() < 3 || args[1] != "run") fail("usage: ombrel-vm run <dir>");

  auto runner = new Runner();  // lives as long as the process
  runner->args = args;
  runner->dir = fs::path(args[2]);
  auto cfg = read_config(runner->dir);
  if (!cfg) fail("config.json: " + cfg.error());
  runner->cfg = std::move(*cfg);
  runner->state_file = runner->dir / "state.vzvmsave";

  // Two runners on one folder would boot the same disk twice.
  auto lock = platform::FileLock::try_acquire(runner->dir / "runner.lock", 0600);
  if (!lock) fail("invalid VM: " + lock.error());
  if (!*lock) fail("invalid VM: another ombrel-vm is running this VM");
  runner->lock = std::move(**lock);

  auto machine_config = build_config(runner->cfg, runner->dir);
  if (!machine_config) fail("invalid VM: " + machine_config.error());

  auto loop = platform::RunLoop::create({SIGTERM, SIGHUP, SIGINT});
  if (!loop) fail(loop.error());
  runner->loop = std::move(*loop);
  runner->queue = std::make_unique<LoopQueue>(*runner->loop);
  runner->delegate =
      std::make_unique<Delegate>(*runner->queue, [runner] { runner->guest_rebooted(); });

  auto vm = platform::create_machine(*machine_config, *runner->delegate);
  if (!vm) fail("invalid VM: " + vm.error());
  runner->vm = std::move(*vm);
  if (auto valid = runner->vm->validate(); !valid) fail("invalid VM: " + valid.error());
  if (auto valid = runner->vm->validate_save_restore(); !valid) {
    fail("invalid VM: " + valid.error());
  }
  runner->sources = {platform::guest_lease_file(runner->dir), platform::arp_program()};

  runner->saver = std::make_unique<Saver>(
      *runner->queue, *runner->vm, emit, [](int code) { platform::exit_now(code); },
      runner->state_file, runner->dir / runner->cfg.disk);
  runner->loop->on_signal([runner](int) { runner->saver->save_and_exit(); });

  runner->serve_control();
  runner->serve_relay();

  std::error_code ec;
  if (fs::exists(runner->state_file, ec)) {
    runner->queue->post([runner] { runner->restore(); });
  } else {
    runner->queue->post([runner] { runner->start_fresh(); });
  }
  runner->loop->run();
  platform::exit_now(0);
}

}  // namespace ot::vmrunner
