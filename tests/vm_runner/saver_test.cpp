// The save state machine row by row, on a scripted machine whose operations complete only when
// the test says so, and a queue turned by hand.
#include "saver.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ot::vmrunner {
namespace {

using platform::MachineState;
using Result = std::expected<void, std::string>;

// Steps Saver through its save flow with no threads, waiting or real machine. ManualQueue holds
// what Saver posts until drain or fire_timers, and ScriptedMachine logs each pause, save or resume
// and holds its result until complete(). A test calls the saver, drains the queue, then completes
// one operation at a time, checking the log, events, replies and exit codes in between. The files
// are real ones in a temporary folder, so renames, clean-up and disk clones really happen.
class ManualQueue : public Queue {
 public:
  void post(std::function<void()> fn) override { items.push_back(std::move(fn)); }
  // The delay is dropped: a timer is due when the test calls fire_timers, never by itself.
  void post_after(std::chrono::milliseconds, std::function<void()> fn) override {
    timers.push_back(std::move(fn));
  }
  // Runs posted work until none is left (timers stay until fire_timers).
  void drain() {
    while (!items.empty()) {
      // Taken off the queue before it runs, so that work it posts simply lines up behind and is
      // run by the same loop.
      auto fn = std::move(items.front());
      items.pop_front();
      fn();
    }
  }
  void fire_timers() {
    // Only the timers set so far fire. One that a callback sets again waits for the next call, so
    // a repeating retry can't loop forever here.
    auto due = std::move(timers);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    timers.clear();
    for (auto& fn : due) fn();
    drain();
  }
  std::deque<std::function<void()>> items;
  std::vector<std::function<void()>> timers;
};

// Operations record themselves and wait for the test to complete them.
class ScriptedMachine : public platform::Machine {
 public:
  std::expected<void, std::string> validate() const override { return {}; }
  std::expected<void, std::string> validate_save_restore() const override { return {}; }
  bool can_save_memory() const override { return saves; }
  MachineState state() const override { return current; }
  void start(Done) override {}
  // The state is pausing from the call until complete(); a failed pause puts it back to running.
  // The state is set before done runs, because done may start the next operation.
  void pause(Done done) override {
    log.push_back("pause");
    current = MachineState::pausing;
    pending = [this, done](Result r) {
      current = r ? MachineState::paused : MachineState::running;
      done(r);
    };
  }
  // Ends in running even when the result is an error.
  void resume(Done done) override {
    log.push_back("resume");
    current = MachineState::resuming;
    pending = [this, done](Result r) {
      current = MachineState::running;
      done(r);
    };
  }
  void save_state(const std::filesystem::path& file, Done done) override {
    log.push_back("save " + file.filename().string());
    current = MachineState::saving;
    pending = [this, done, file](Result r) {
      // QEMU opens the file first, so a failed save leaves part of a state behind.
      test::write_file(file, r ? "state" : "part of a state");
      // A machine is still paused after its save, whether that worked or not, so resuming it is
      // the saver's task.
      current = MachineState::paused;
      done(r);
    };
  }
  void restore_state(const std::filesystem::path&, Done) override {}
  void request_stop() override { log.push_back("request_stop"); }
  // Completes inside the call, unlike the operations above, so no complete() follows a stop.
  void stop(Done done) override {
    log.push_back("stop");
    done({});
  }
  std::expected<platform::SocketFd, std::string> connect_guest(std::uint32_t) override {
    return std::unexpected("no");
  }
  std::string guest_address() const override { return ""; }

  // Completes the operation in progress.
  void complete(Result r = {}) {
    // ASSERT returns from this function only; the test itself goes on after the failure.
    ASSERT_TRUE(pending) << "nothing in progress";
    auto fn = std::move(pending);
    // Cleared before the call, since fn often starts the next operation: completing a pause starts
    // the save, which sets pending anew. Clearing afterwards would lose that one.
    pending = nullptr;
    fn(r);
  }

  MachineState current = MachineState::running;
  bool saves = true;
  std::vector<std::string> log;
  std::function<void(Result)> pending;
};

class SaverTest : public ::testing::Test {
 protected:
  SaverTest()
      : saver(
            queue, machine, [this](const Event& e) { events.push_back(e); },
            [this](int code) { exits.push_back(code); }, dir / "state.vzvmsave", dir / "disk.img") {
    // A checkpoint's clone needs a disk to copy from.
    test::write_file(dir / "disk.img", "disk");
  }
  // Replies are kept as 1 or 0 in a list, so a test can tell no answer yet from a refusal, and
  // would notice a second answer. The list must outlive the save.
  void checkpoint(const std::string& name, std::vector<int>* replies) {
    saver.save(dir / (name + ".vzvmsave"), false, dir / (name + ".disk"),
               [replies](bool ok) { replies->push_back(ok ? 1 : 0); });
  }

  // Members are built in this order, and saver comes last because its constructor is given the
  // folder, queue and machine above it.
  test::TempDir dir;
  ManualQueue queue;
  ScriptedMachine machine;
  std::vector<Event> events;
  std::vector<int> exits;
  Saver saver;
};

TEST_F(SaverTest, SaveAndExitFromRunningPausesSavesMovesAndExits) {
  saver.save_and_exit();
  EXPECT_TRUE(machine.log.empty()) << "save only queues its work";
  queue.drain();
  EXPECT_EQ(machine.log, (std::vector<std::string>{"pause"}));
  machine.complete();
  // The save starts straight from the pause's callback, so no drain is needed between the two.
  EXPECT_EQ(machine.log.back(), "save state.vzvmsave.tmp");
  machine.complete();
  // The event gives the final name, as the .tmp file has been renamed by then.
  EXPECT_EQ(events, (std::vector<Event>{{{"state", "saved"}, {"file", "state.vzvmsave"}}}));
  EXPECT_EQ(exits, (std::vector<int>{0}));
  EXPECT_TRUE(std::filesystem::exists(dir / "state.vzvmsave"));
  EXPECT_FALSE(std::filesystem::exists(dir / "state.vzvmsave.tmp"));
}

TEST_F(SaverTest, PausedMachineIsSavedWithoutPausing) {
  // A save that waited for a checkpoint meets this state, since the checkpoint leaves the machine
  // paused for it.
  machine.current = MachineState::paused;
  saver.save_and_exit();
  queue.drain();
  EXPECT_EQ(machine.log, (std::vector<std::string>{"save state.vzvmsave.tmp"}));
}

TEST_F(SaverTest, OtherStatesEndAtOnceOrRefuse) {
  // While starting there is no memory to save: a checkpoint is refused and the process stays,
  // whereas a save and exit ends with 0, without an event.
  machine.current = MachineState::starting;
  std::vector<int> replies;
  checkpoint("a", &replies);
  queue.drain();
  EXPECT_EQ(replies, (std::vector<int>{0}));
  EXPECT_TRUE(exits.empty());
  saver.save_and_exit();
  queue.drain();
  EXPECT_EQ(exits, (std::vector<int>{0}));
  EXPECT_TRUE(machine.log.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(SaverTest, PauseFailureReportsAndStaysUp) {
  std::vector<int> replies;
  checkpoint("a", &replies);
  queue.drain();
  machine.complete(std::unexpected("busy"));
  EXPECT_EQ(events, (std::vector<Event>{{{"state", "error"}, {"error", "pause: busy"}}}));
  EXPECT_EQ(replies, (std::vector<int>{0}));
  // The flag must be cleared on failure, or the next request would be taken for one during a save.
  EXPECT_FALSE(saver.saving());
  // A save and exit whose pause fails does not end the process either.
  saver.save_and_exit();
  queue.drain();
  machine.complete(std::unexpected("busy"));
  EXPECT_TRUE(exits.empty());
}

TEST_F(SaverTest, SaveFailureEndsASaveAndExitWithOne) {
  saver.save_and_exit();
  queue.drain();
  machine.complete();
  machine.complete(std::unexpected("disk full"));
  EXPECT_EQ(events, (std::vector<Event>{{{"state", "error"}, {"error", "save: disk full"}}}));
  EXPECT_EQ(exits, (std::vector<int>{1}));
  // The scripted failure did write part of a state to this file, so its absence shows that the
  // saver removed it.
  EXPECT_FALSE(std::filesystem::exists(dir / "state.vzvmsave.tmp"));
}

TEST_F(SaverTest, CheckpointSavesClonesOrFailsAndResumes) {
  std::vector<int> replies;
  checkpoint("a", &replies);
  queue.drain();
  machine.complete();  // paused
  machine.complete();  // saved
  // The test folder's file system may or may not share blocks: either outcome is checked.
  bool cloned = std::filesystem::exists(dir / "a.disk");
  if (cloned) {
    EXPECT_EQ(events.back(), (Event{{"state", "checkpoint"}, {"file", "a.vzvmsave"}}));
    EXPECT_TRUE(std::filesystem::exists(dir / "a.vzvmsave"));
  } else {
    EXPECT_EQ(events.back().at("state"), "error");
    EXPECT_TRUE(events.back().at("error").starts_with("disk clone failed: "));
    // The memory was saved in full, but without the disk of the same moment it is of no use, so it
    // goes too.
    EXPECT_FALSE(std::filesystem::exists(dir / "a.vzvmsave"));
  }
  // The guest is resumed with or without a clone. The event is already out at this point; only the
  // reply is still held back.
  EXPECT_EQ(machine.log.back(), "resume");
  EXPECT_TRUE(replies.empty()) << "the reply waits for the resume";
  machine.complete();
  EXPECT_EQ(replies, (std::vector<int>{cloned ? 1 : 0}));
  EXPECT_TRUE(exits.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "a.vzvmsave.tmp"));
}

TEST_F(SaverTest, CheckpointSaveFailureResumesWithError) {
  std::vector<int> replies;
  checkpoint("a", &replies);
  queue.drain();
  machine.complete();
  machine.complete(std::unexpected("no space"));
  EXPECT_EQ(events, (std::vector<Event>{{{"state", "error"}, {"error", "save: no space"}}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.vzvmsave.tmp"));
  // After a failed save the disk isn't cloned at all.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.disk"));
  machine.complete();
  EXPECT_EQ(replies, (std::vector<int>{0}));
}

TEST_F(SaverTest, CheckpointWhoseResumeFailsIsAnError) {
  std::vector<int> replies;
  checkpoint("a", &replies);
  queue.drain();
  machine.complete();
  machine.complete();
  // The third completion is the resume. Its failure turns the answer into 0 even if both files
  // were written.
  machine.complete(std::unexpected("Migration is not finalized yet"));
  EXPECT_EQ(events.back(),
            (Event{{"state", "error"}, {"error", "resume: Migration is not finalized yet"}}));
  EXPECT_EQ(replies, (std::vector<int>{0}));
}

TEST_F(SaverTest, RequestsDuringASave) {
  std::vector<int> first, second;
  checkpoint("a", &first);
  queue.drain();
  // A second checkpoint is refused at once; a save and exit waits for the running one.
  checkpoint("b", &second);
  saver.save_and_exit();
  // The repeated request adds nothing: one save and one exit follow.
  saver.save_and_exit();
  queue.drain();
  EXPECT_EQ(second, (std::vector<int>{0}));
  EXPECT_TRUE(saver.exit_after());
  machine.complete();  // paused
  machine.complete();  // checkpoint saved
  // No resume after the checkpoint's save, because an exit is waiting.
  EXPECT_EQ(machine.log.back(), "save a.vzvmsave.tmp");
  queue.drain();
  // The machine is not resumed; the waiting save finds it paused and saves it.
  EXPECT_EQ(machine.log.back(), "save state.vzvmsave.tmp");
  machine.complete();
  EXPECT_EQ(events.back(), (Event{{"state", "saved"}, {"file", "state.vzvmsave"}}));
  EXPECT_EQ(exits, (std::vector<int>{0}));
  EXPECT_TRUE(first.empty()) << "the checkpoint's client sees its connection close";
}

TEST_F(SaverTest, SaveAndExitWaitsWhileTheMachineResumes) {
  std::vector<int> replies;
  checkpoint("a", &replies);
  queue.drain();
  machine.complete();
  machine.complete();
  ASSERT_EQ(machine.current, MachineState::resuming);
  // A resuming machine can be neither paused nor saved yet, so the request has to try again later.
  saver.save_and_exit();
  queue.drain();
  EXPECT_TRUE(exits.empty()) << "not ended unsaved";
  machine.complete();  // resumed
  // The retry hangs on a timer, which finds the machine running and goes through the full pause
  // and save.
  queue.fire_timers();
  EXPECT_EQ(machine.log.back(), "pause");
  machine.complete();
  machine.complete();
  EXPECT_EQ(events.back(), (Event{{"state", "saved"}, {"file", "state.vzvmsave"}}));
  EXPECT_EQ(exits, (std::vector<int>{0}));
}

TEST_F(SaverTest, FailedRenameIsAFailedSave) {
  // A folder in the target's place makes the rename fail.
  std::filesystem::create_directories(dir / "state.vzvmsave" / "inside");
  saver.save_and_exit();
  queue.drain();
  machine.complete();
  machine.complete();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("state"), "error");
  // The rest of the text comes from the system, so only the prefix is compared.
  EXPECT_TRUE(events.back().at("error").starts_with("save: "));
  EXPECT_EQ(exits, (std::vector<int>{1}));
}

TEST_F(SaverTest, UnsaveableMachinePowersOffInstead) {
  machine.saves = false;
  saver.save_and_exit();
  queue.drain();
  // The guest is asked to shut down first; the forced stop is left to a timer.
  EXPECT_EQ(machine.log, (std::vector<std::string>{"request_stop"}));
  std::vector<int> replies;
  checkpoint("a", &replies);
  queue.drain();
  EXPECT_EQ(replies, (std::vector<int>{0}));
  // This guest never reacts to the request, so the timer runs out and the machine is stopped by
  // force, which still counts as a clean exit with 0.
  queue.fire_timers();
  EXPECT_EQ(machine.log.back(), "stop");
  EXPECT_EQ(events.back(), (Event{{"state", "stopped"}}));
  EXPECT_EQ(exits, (std::vector<int>{0}));
}

}  // namespace
}  // namespace ot::vmrunner
