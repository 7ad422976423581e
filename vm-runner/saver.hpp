// Saving the machine's memory to a file: save and exit (the next start restores it) and
// checkpoints (state plus a copy-on-write clone of the disk, then the machine runs on). One
// small state machine; every step runs on the main queue, and only there are its flags touched.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "events.hpp"
#include "platform/vm_machine.hpp"
#include "queue.hpp"

namespace ot::vmrunner {

class Saver {
 public:
  using Emit = std::function<void(const Event&)>;
  // Ends the process; in tests it only records the code, so every call is followed by a return.
  using Exit = std::function<void(int)>;
  using Done = std::function<void(bool)>;

  Saver(Queue& queue, platform::Machine& machine, Emit emit, Exit exit,
        std::filesystem::path state_file, std::filesystem::path disk);

  // Any thread: queues the request and returns at once.
  void save(std::filesystem::path target, bool then_exit,
            std::optional<std::filesystem::path> disk_copy, Done done);
  // A save and exit to the state file with no completion.
  void save_and_exit() { save(state_file_, true, std::nullopt, nullptr); }

  // Main queue only; for tests.
  bool saving() const { return saving_; }
  bool exit_after() const { return exit_after_; }

 private:
  struct Request {
    std::filesystem::path target;
    bool then_exit = false;
    std::optional<std::filesystem::path> disk_copy;
    Done done;
  };
  void begin(Request request);
  void write_state(Request request);
  void saved(Request request);
  void save_finished(Request request, bool ok);
  void power_off_instead();
  static void call(const Done& done, bool ok) {
    if (done) done(ok);
  }

  Queue& queue_;
  platform::Machine& machine_;
  Emit emit_;
  Exit exit_;
  std::filesystem::path state_file_;
  std::filesystem::path disk_;
  bool saving_ = false;
  bool exit_after_ = false;
};

// "<target>.tmp": where a save writes until it is complete.
std::filesystem::path temporary_of(const std::filesystem::path& target);

}  // namespace ot::vmrunner
