// The control client against servers the test controls, and the watcher over real child
// processes that print a runner's event lines.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unix_socket.hpp"
#include "vm/vm_supervision.hpp"
#include "vm_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ot::test::FakeRunner;
using ot::test::state_names;
using ot::test::vm_states;

// Checks both channels between the app and a runner process. Commands go out through vm_control,
// which connects to the VM's Unix socket and accepts only the registered process as its server.
// Events come back as JSON lines on the child's output pipe, where vm_runner_watcher merges them
// into one status per VM, publishes the changes and settles the final state when the pipe ends.
// Both depend on the pid in Vms, so tests register a process before they talk to it or watch it.
// The last tests cover what a child inherits and how long quitting waits.
constexpr const char* kSupervisedId = "aaaaaaaa-0001";

struct Supervision : ::testing::Test {
  ot::test::TempDir tmp;
  ot::test::WindowlessApp app;
  std::shared_ptr<ot::vm::Vms> vms;

  Supervision() {
    ot::test::put_env("TMPDIR", tmp.path().string());
    ot::test::put_env("XDG_RUNTIME_DIR", tmp.path().string());
    vms = std::make_shared<ot::vm::Vms>(&app, tmp.path());
    fs::create_directories(ot::vm::vm_dir(tmp.path(), kSupervisedId));
    // Listeners bind inside this folder, so it must exist first; its path follows the variable set
    // above.
    EXPECT_TRUE(ot::platform::make_vm_socket_folder(ot::platform::vm_socket_folder()));
  }

  // A child printing these lines as a runner would, watched to its end.
  void watch(const std::string& script) {
    // The watcher runs on the calling thread, so when this returns the child has ended and the
    // status is final. A failed ASSERT leaves only this helper, not the test that called it.
    auto child = ot::platform::start_with_output_pipe("/bin/sh", {"-c", script});
    ASSERT_TRUE(child) << child.error();
    // Registered before watching, because a runner's end counts only while no other pid holds the
    // id.
    vms->register_runner(kSupervisedId, child->pid);
    ot::vm::vm_runner_watcher(vms, kSupervisedId, child->pid, child->output);
  }
};

TEST_F(Supervision, ControlGetsTheRunnersTrimmedReply) {
  FakeRunner runner(tmp.path(), kSupervisedId, "  ok ");
  vms->register_runner(kSupervisedId, runner.child.pid);
  // The last argument is the time limit in seconds. The reply loses its surrounding spaces, and
  // the command gains a line feed on its way out.
  EXPECT_EQ(ot::vm::vm_control(*vms, kSupervisedId, "checkpoint one", 5), "ok");
  EXPECT_EQ(runner.commands(), "checkpoint one\n");
}

TEST_F(Supervision, ControlOfASilentRunnerGivesWhatCameInTime) {
  FakeRunner runner(tmp.path(), kSupervisedId, "silent");
  vms->register_runner(kSupervisedId, runner.child.pid);
  const auto began = std::chrono::steady_clock::now();
  // Running out of time is not an error: the result holds the text received so far, here none.
  EXPECT_EQ(ot::vm::vm_control(*vms, kSupervisedId, "save", 1), "");
  const auto took = std::chrono::steady_clock::now() - began;
  // Slightly under the one second asked for, to allow for timer rounding.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(Supervision, ControlWithoutARunnerSaysItIsNotRunning) {
  auto missing = ot::vm::vm_control(*vms, kSupervisedId, "save", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("VM not running (")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with(")"));
  // A socket file nobody listens on any more: the connection is refused.
  {
    // The listener closes at the end of this block but its file stays, which sets this case apart
    // from the missing file above.
    auto gone =
        ot::platform::UnixListener::bind(ot::vm::vm_control_socket_path(kSupervisedId), 0600);
    ASSERT_TRUE(gone) << gone.error();
  }
  auto refused = ot::vm::vm_control(*vms, kSupervisedId, "save", 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("VM not running (")) << refused.error();
  // The parentheses carry the cause, and the two causes differ.
  EXPECT_NE(refused.error(), missing.error());
}

TEST_F(Supervision, ControlRefusesAServerThatIsNotTheRegisteredRunner) {
  // Another program of the same user took the socket's path and answers "ok" to anything.
  FakeRunner impostor(tmp.path(), kSupervisedId, "ok");
  const std::string refusal =
      "VM not running (its control socket isn't served by this VM's runner)";
  EXPECT_EQ(ot::vm::vm_control(*vms, kSupervisedId, "checkpoint one", 2), std::unexpected(refusal))
      << "no runner registered";
  // A live process that is registered but doesn't serve the socket, so a check for mere existence
  // of a runner would not be enough.
  const pid_t runner = ::fork();
  if (runner == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  vms->register_runner(kSupervisedId, runner);
  EXPECT_EQ(ot::vm::vm_control(*vms, kSupervisedId, "checkpoint one", 2), std::unexpected(refusal));
  // The server's identity is checked before anything is written to it.
  EXPECT_EQ(impostor.commands(), "") << "the impostor never hears the command";
  vms->kill_vm_runner(kSupervisedId);
}

TEST_F(Supervision, WatcherMergesEventsAndPublishesEachChangeOnce) {
  // Of the eight lines, "not json" and the array are skipped and the second "booting" changes
  // nothing. That leaves five changes, and the end of the process publishes "saved" once more,
  // making six.
  watch(
      R"(printf '%s\n' '{"state":"control","socket":"/c.sock"}' '{"state":"relay","socket":"/r.sock"}' \
      'not json' '{"state":"booting"}' '{"state":"booting"}' '[1,2]' \
      '{"state":"running","ip":"192.168.64.15"}'; printf '%s' '{"state":"saved","file":"state.vzvmsave"}')");
  auto states = vm_states(app, kSupervisedId);
  EXPECT_EQ(state_names(states),
            (std::vector<std::string>{"control", "relay", "booting", "running", "saved", "saved"}));
  // The relay's socket replaced the control socket under the same key, and "running" added the
  // address without dropping it.
  EXPECT_EQ(states[3], (json{{"id", kSupervisedId},
                             {"state", "running"},
                             {"socket", "/r.sock"},
                             {"ip", "192.168.64.15"}}));
  EXPECT_EQ(states.back()["file"], "state.vzvmsave") << "a last line without its line feed";
  EXPECT_EQ(states.back()["ip"], "192.168.64.15") << "earlier keys stay";
  EXPECT_FALSE(vms->vm_runner_alive(kSupervisedId));
  // The file on disk matches the last status published.
  EXPECT_EQ(json::parse(ot::test::read_file(tmp / "vms" / kSupervisedId / "status.json")),
            states.back());
}

TEST_F(Supervision, WatcherEndsInErrorOrStopped) {
  // An error reported by the runner outlasts its exit, which would otherwise turn "running" into
  // "stopped".
  watch(
      R"(printf '%s\n' '{"state":"running","ip":"10.0.0.2"}' '{"state":"error","error":"stopped: gone"}')");
  EXPECT_EQ(vms->vm_status_of(kSupervisedId), (json{{"id", kSupervisedId},
                                                    {"state", "error"},
                                                    {"ip", "10.0.0.2"},
                                                    {"error", "stopped: gone"}}));
  // The shell kills itself with no final event, so the watcher has to supply "stopped".
  watch(R"(printf '%s\n' '{"state":"running","ip":"10.0.0.2"}'; kill -9 $$)");
  EXPECT_EQ(vms->vm_status_of(kSupervisedId)["state"], "stopped");
  // Left from the previous run: merging overwrites only the keys an event carries.
  EXPECT_EQ(vms->vm_status_of(kSupervisedId)["error"], "stopped: gone");
  // A line that isn't UTF-8 ends the reading there.
  watch(
      R"(printf '%s\n' '{"state":"booting"}'; printf '\377\n'; printf '%s\n' '{"state":"running"}')");
  EXPECT_EQ(state_names(vm_states(app, kSupervisedId)).back(), "stopped");
  // The entry before the last would be "running" if the watcher had read past the bad byte.
  EXPECT_NE(state_names(vm_states(app, kSupervisedId)).end()[-2], "running");
}

TEST_F(Supervision, WatcherLeavesANewerRunnerRegistered) {
  auto old = ot::platform::start_with_output_pipe("/bin/sleep", {"30"});
  ASSERT_TRUE(old) << old.error();
  vms->register_runner(kSupervisedId, old->pid);
  // The watcher needs its own thread here, because the newer runner must be registered while the
  // old one is still being watched.
  std::thread watcher(ot::vm::vm_runner_watcher, vms, std::string(kSupervisedId), old->pid,
                      old->output);
  // A rollback registered a new runner, which published its start; then the old one ends.
  const pid_t newer = ::fork();
  // The watcher thread exists by now, so the forked child does nothing but exec, or _exit if that
  // fails.
  if (newer == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  vms->register_runner(kSupervisedId, newer);
  // Published before the old process is killed, so a wrong "stopped" from its watcher would
  // overwrite it and be noticed.
  vms->set_vm_status(kSupervisedId, json{{"state", "resuming"}});
  ::kill(old->pid, SIGKILL);
  // Joined before the checks, so the watcher has finished all it does about the old runner's end.
  watcher.join();
  ot::platform::wait_for_child(old->pid);
  EXPECT_EQ(vms->runner_pid(kSupervisedId), newer);
  EXPECT_EQ(vms->vm_status_of(kSupervisedId)["state"], "resuming")
      << "the old runner's end isn't news";
  vms->kill_vm_runner(kSupervisedId);
}

TEST_F(Supervision, RunnersInheritNoDescriptorBeyondTheirStreams) {
  int leaky[2];
  // Plain pipe() ends survive an exec, so they would show up in the child unless the launcher
  // closes them.
  ASSERT_EQ(::pipe(leaky), 0);  // not close-on-exec
  // The shell lists its own open descriptors and strips each path to the number.
  auto child = ot::platform::start_with_output_pipe(
      "/bin/sh", {"-c", "for f in /proc/$$/fd/*; do echo ${f##*/}; done"});
  ASSERT_TRUE(child) << child.error();
  std::string out;
  char buffer[256];
  // Reads until the child closes its end, which gives 0, or until an error gives a negative count.
  for (long n; (n = ot::platform::read_fd(child->output, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ot::platform::close_fd(child->output);
  ot::platform::wait_for_child(child->pid);
  // 3 is the listing's own handle on the folder.
  EXPECT_EQ(out, "0\n1\n2\n3\n") << "not " << leaky[0] << " or " << leaky[1];
  ::close(leaky[0]);
  ::close(leaky[1]);
}

TEST_F(Supervision, QuitAsksEveryRunnerToSaveAndWaitsBoundedly) {
  // It replies to "save" but its process never exits, so the wait must run to the 500ms limit.
  FakeRunner runner(tmp.path(), kSupervisedId, "ok");
  vms->register_runner(kSupervisedId, runner.child.pid);
  ot::vm::VmLimits limits;
  limits.poll = 20ms;
  limits.quit_saving = 500ms;
  vms->set_limits(limits);
  const auto began = std::chrono::steady_clock::now();
  ot::vm::save_vms_for_quit(*vms);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(runner.commands(), "save\n");
  // With a 500ms limit, 450ms leaves room for timing error while still ruling out a return on the
  // reply alone.
  EXPECT_GE(took, 450ms) << "a runner that doesn't end is waited for up to the limit";
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(vms->vm_runner_alive(kSupervisedId)) << "and then left alone";
  vms->forget_runner(kSupervisedId, runner.child.pid);
}

}  // namespace
