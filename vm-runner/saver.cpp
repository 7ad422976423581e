// The network switches of the original platform (a private network while running, the shared
// one for a save) have no counterpart on this host's user networking, so they are left out.
#include "saver.hpp"

#include <chrono>

namespace ot::vmrunner {

namespace {
// A guest that can't be saved is shut down instead; one that ignores the request is forced off.
constexpr std::chrono::seconds kPowerOffGrace{60};
}  // namespace

std::filesystem::path temporary_of(const std::filesystem::path& target) {
  auto path = target;
  path += ".tmp";
  return path;
}

Saver::Saver(Queue& queue, platform::Machine& machine, Emit emit, Exit exit,
             std::filesystem::path state_file, std::filesystem::path disk)
    : queue_(queue),
      machine_(machine),
      emit_(std::move(emit)),
      exit_(std::move(exit)),
      state_file_(std::move(state_file)),
      disk_(std::move(disk)) {}

void Saver::save(std::filesystem::path target, bool then_exit,
                 std::optional<std::filesystem::path> disk_copy, Done done) {
  Request request{std::move(target), then_exit, std::move(disk_copy), std::move(done)};
  queue_.post([this, request = std::move(request)]() mutable { begin(std::move(request)); });
}

void Saver::begin(Request request) {
  using platform::MachineState;
  if (saving_) {
    if (request.then_exit) exit_after_ = true;
    call(request.done, false);
    return;
  }
  MachineState state = machine_.state();
  // While the machine pauses or resumes for someone else, a save and exit waits its turn
  // instead of ending the process unsaved.
  if (request.then_exit && (state == MachineState::pausing || state == MachineState::resuming)) {
    queue_.post_after(
        std::chrono::milliseconds(50),
        [this, request = std::move(request)]() mutable { begin(std::move(request)); });
    return;
  }
  if (request.then_exit && !machine_.can_save_memory() &&
      (state == MachineState::running || state == MachineState::paused)) {
    saving_ = true;
    power_off_instead();
    return;
  }
  if (state == MachineState::paused) {
    saving_ = true;
    write_state(std::move(request));
    return;
  }
  if (state == MachineState::running) {
    saving_ = true;
    auto shared = std::make_shared<Request>(std::move(request));
    machine_.pause([this, shared](std::expected<void, std::string> paused) {
      if (!paused) {
        emit_({{"state", "error"}, {"error", "pause: " + paused.error()}});
        saving_ = false;
        call(shared->done, false);
        return;
      }
      write_state(std::move(*shared));
    });
    return;
  }
  if (request.then_exit) {
    exit_(0);
    return;
  }
  call(request.done, false);
}

void Saver::write_state(Request request) {
  auto shared = std::make_shared<Request>(std::move(request));
  machine_.save_state(temporary_of(shared->target),
                      [this, shared](std::expected<void, std::string> result) {
                        if (!result) {
                          // QEMU may have written part of the state before it failed.
                          std::error_code ec;
                          std::filesystem::remove(temporary_of(shared->target), ec);
                          emit_({{"state", "error"}, {"error", "save: " + result.error()}});
                          if (shared->then_exit) {
                            exit_(1);
                            return;
                          }
                          save_finished(std::move(*shared), false);
                          return;
                        }
                        saved(std::move(*shared));
                      });
}

void Saver::saved(Request request) {
  std::error_code ec;
  // One rename puts the complete file in place; a failure leaves the state in the .tmp file,
  // which nobody restores from, so it is a failed save, not a finished one.
  std::filesystem::rename(temporary_of(request.target), request.target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary_of(request.target), ignored);
    emit_({{"state", "error"}, {"error", "save: " + ec.message()}});
    if (request.then_exit) {
      exit_(1);
      return;
    }
    save_finished(std::move(request), false);
    return;
  }
  if (request.disk_copy) {
    std::filesystem::remove(*request.disk_copy, ec);
    auto cloned = platform::clone_file(disk_, *request.disk_copy);
    if (!cloned) {
      emit_({{"state", "error"}, {"error", "disk clone failed: " + cloned.error()}});
      std::filesystem::remove(request.target, ec);
      std::filesystem::remove(*request.disk_copy, ec);
      save_finished(std::move(request), false);
      return;
    }
  }
  std::string file = request.target.filename().string();
  if (request.then_exit) {
    emit_({{"state", "saved"}, {"file", file}});
    exit_(0);
    return;
  }
  emit_({{"state", "checkpoint"}, {"file", file}});
  save_finished(std::move(request), true);
}

void Saver::save_finished(Request request, bool ok) {
  saving_ = false;
  if (exit_after_) {
    exit_after_ = false;
    save_and_exit();
    return;
  }
  auto done = std::move(request.done);
  // A guest left paused answers nothing and can't hear a power-off: said, not hidden behind "ok".
  machine_.resume([this, done, ok](std::expected<void, std::string> resumed) {
    if (!resumed) emit_({{"state", "error"}, {"error", "resume: " + resumed.error()}});
    call(done, ok && resumed.has_value());
  });
}

void Saver::power_off_instead() {
  auto ask = [this] {
    machine_.request_stop();
    queue_.post_after(kPowerOffGrace, [this] {
      machine_.stop([this](std::expected<void, std::string>) {
        emit_({{"state", "stopped"}});
        exit_(0);
      });
    });
  };
  // A paused guest can't hear the request.
  if (machine_.state() == platform::MachineState::paused) {
    machine_.resume([ask](std::expected<void, std::string>) { ask(); });
    return;
  }
  ask();
}

}  // namespace ot::vmrunner
