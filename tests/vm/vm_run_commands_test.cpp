// The commands that act on a runner or its guest, through the command table: suspend with a
// runner that never ends, checkpoint names and replies, rollback on a file system that clones
// and on one that can't, and ending a VM terminal with nowhere to reach.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "ipc/dispatch.hpp"
#include "vm_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ot::test::FakeRunner;

// Runs handlers from the command table in this process against a Vms object rooted in a temporary
// folder, while a FakeRunner child plays the VM's process. Each call goes through run(), which
// hands the Vms to the app state and returns the handler's JSON or error text. The tests then
// compare that reply with what the runner was told, whether its process still exists, the files in
// the VM folder and the events emitted. Rollback switches the root to a freshly mounted file
// system, which has to happen before the first command.
constexpr const char* kRunId = "aaaaaaaa-0001";

struct RunCommands : ::testing::Test {
  ot::test::TempDir tmp;
  ot::test::WindowlessApp app;
  std::shared_ptr<ot::vm::Vms> vms;

  // Control sockets live below XDG_RUNTIME_DIR, so the environment is set before anything asks for
  // a socket path.
  RunCommands() {
    ot::test::put_env("TMPDIR", tmp.path().string());
    ot::test::put_env("XDG_RUNTIME_DIR", tmp.path().string());
    use_root(tmp.path());
  }
  ~RunCommands() override {
    if (vms) vms->kill_vm_runner(kRunId);
    // At rest two references remain, this member and the app state's. More means a background
    // thread still uses the Vms, which points at app, and app is destroyed right after this body.
    EXPECT_TRUE(ot::test::wait_until([&] { return !vms || vms.use_count() <= 2; }, 20s));
  }
  // Builds a new Vms, so limits and the runner program are set again here. Call it only before the
  // first run(): later commands would still reach the object already registered.
  void use_root(const fs::path& root) {
    vms = std::make_shared<ot::vm::Vms>(&app, root);
    ot::vm::VmLimits limits;
    limits.poll = 20ms;
    // Short enough for the suspend test to run into it; the error text says 3 minutes whatever is
    // set here.
    limits.saving = 300ms;
    vms->set_limits(limits);
    // Without a runner program, a restart ends in an "error" status instead of launching a real
    // VM.
    vms->set_runner_program(std::nullopt);
    fs::create_directories(ot::vm::vm_dir(root, kRunId));
  }
  std::expected<json, std::string> run(const std::string& name, json args) {
    const auto* row = ot::ipc::find_command(ot::app::command_table(), name);
    if (row == nullptr) return std::unexpected("no row " + name);
    // Registered at the first command: the registry keeps the first object it is given.
    if (!app.state().get<ot::vm::Vms>()) app.state().manage(vms);
    return ot::test::invoke(app, row->handler, name, std::move(args));
  }
  std::size_t history_events() const {
    std::size_t n = 0;
    for (const auto& [event, payload] : app.emitted()) n += event == "history-changed";
    return n;
  }
};

const std::string kBadId = "bad VM id";

TEST_F(RunCommands, EveryCommandOnAVmRefusesABadId) {
  for (const char* name : {"vm_suspend", "vm_checkpoint", "vm_rollback", "vm_end_terminal"}) {
    // One argument object serves all four commands, since it carries the id, name and key that
    // they need between them.
    EXPECT_EQ(run(name, {{"id", "../../etc"}, {"name", "x"}, {"key", "k"}}),
              std::unexpected(kBadId))
        << name;
  }
  EXPECT_EQ(history_events(), 0u);
}

TEST_F(RunCommands, SuspendWithoutARunnerAnswersAtOnce) {
  EXPECT_EQ(run("vm_suspend", {{"id", kRunId}}), json(nullptr));
  // Suspending counts as a history change even when there was nothing to save.
  EXPECT_EQ(history_events(), 1u);
  EXPECT_FALSE(vms->is_suspending(kRunId));
}

TEST_F(RunCommands, SuspendKillsARunnerThatNeverFinishesSaving) {
  // This runner answers "ok" to the save but its process stays, so the 300ms limit runs out and
  // the kill follows.
  FakeRunner runner(tmp.path(), kRunId, "ok");
  vms->register_runner(kRunId, runner.child.pid);
  EXPECT_EQ(run("vm_suspend", {{"id", kRunId}}),
            std::unexpected(std::string("the VM didn't finish saving within 3 minutes, so it was "
                                        "stopped (its disk is kept)")));
  EXPECT_EQ(runner.commands(), "save\n");
  EXPECT_FALSE(vms->vm_runner_alive(kRunId));
  // With WNOHANG, a running child would give 0 and an unreaped one its pid; -1 means that no such
  // child is left.
  EXPECT_EQ(::waitpid(runner.child.pid, nullptr, WNOHANG), -1) << "killed and reaped";
  EXPECT_EQ(history_events(), 1u);
  EXPECT_FALSE(vms->is_suspending(kRunId));
}

TEST_F(RunCommands, CheckpointCleansTheNameAndNeedsAnOk) {
  // Nothing in this name survives the cleaning. No runner exists yet, so getting the name error
  // shows that the name is checked before any connection is tried.
  EXPECT_EQ(run("vm_checkpoint", {{"id", kRunId}, {"name", "!!! ..."}}),
            std::unexpected(std::string("checkpoint name must use letters, digits, - or _")));
  auto not_running = run("vm_checkpoint", {{"id", kRunId}, {"name", "one"}});
  ASSERT_FALSE(not_running);
  EXPECT_TRUE(not_running.error().starts_with("VM not running (")) << not_running.error();
  {
    FakeRunner runner(tmp.path(), kRunId, "ok");
    vms->register_runner(kRunId, runner.child.pid);
    // The space and the exclamation mark are dropped, giving "nightlybuild"; the 60 letters of the
    // next name are cut to 48.
    EXPECT_EQ(run("vm_checkpoint", {{"id", kRunId}, {"name", "nightly build!"}}), json(nullptr));
    EXPECT_EQ(run("vm_checkpoint", {{"id", kRunId}, {"name", std::string(60, 'x')}}),
              json(nullptr));
    EXPECT_EQ(runner.commands(),
              "checkpoint nightlybuild\ncheckpoint " + std::string(48, 'x') + "\n");
    // The id must be free of the first runner before the failing one takes over its socket and
    // registration.
    vms->kill_vm_runner(kRunId);
  }
  FakeRunner failing(tmp.path(), kRunId, "error");
  vms->register_runner(kRunId, failing.child.pid);
  // Any reply but "ok" is a failure and is quoted in the error.
  EXPECT_EQ(run("vm_checkpoint", {{"id", kRunId}, {"name", "two"}}),
            std::unexpected(std::string("checkpoint failed (error)")));
}

TEST_F(RunCommands, EndTerminalWithNowhereToReachRunsNothing) {
  // This status names neither a socket nor an address, so there is no target for ssh.
  ot::test::write_file(ot::vm::vm_dir(tmp.path(), kRunId) / "status.json",
                       R"({"id": "aaaaaaaa-0001", "state": "stopped"})");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run("vm_end_terminal", {{"id", kRunId}, {"key", "pane-1"}}), json(nullptr));
  // The bound rules out an answer that came only after a connection attempt timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

// A VM folder with one checkpoint, on its own file system, with a stand-in runner.
struct Rollback : RunCommands {
  fs::path mount_point = tmp / "fs";
  fs::path folder;

  void SetUp() override {
    // A skip here keeps the test body from running, but the destructors still do, so unmounting
    // must tolerate a folder that was never mounted.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  }
  ~Rollback() override {
    // The runner goes first, then the mount is detached even if busy, and only then does the base
    // destructor wait for threads. The temporary folder is removed last, when nothing is mounted
    // inside it.
    if (vms) vms->kill_vm_runner(kRunId);
    ::umount2(mount_point.c_str(), MNT_DETACH);
  }
  // Returns false if any tool or the mount itself fails, so that the caller can skip.
  bool mount(const std::string& kind) {
    fs::create_directories(mount_point);
    std::string line;
    if (kind == "xfs") {
      const fs::path image = tmp / "xfs.img";
      line = "truncate -s 320M " + image.string() + " && mkfs.xfs -q " + image.string() +
             " && mount -o loop " + image.string() + " " + mount_point.string();
    } else {
      // tmpfs can't share blocks between files, so a clone here fails.
      line = "mount -t tmpfs -o size=16M tmpfs " + mount_point.string();
    }
    if (::system((line + " 2>/dev/null").c_str()) != 0) return false;
    // Only after mounting: a VM folder made earlier would be hidden beneath the mount.
    use_root(mount_point);
    folder = ot::vm::vm_dir(mount_point, kRunId);
    fs::create_directories(folder / "checkpoints");
    ot::test::write_file(folder / "config.json", "{}");
    ot::test::write_file(folder / "spec.json", R"({"id": "aaaaaaaa-0001", "cpus": 2})");
    ot::test::write_file(folder / "disk.img", "disk now");
    ot::test::write_file(folder / "checkpoints" / "one.disk", "disk then");
    ot::test::write_file(folder / "checkpoints" / "one.vzvmsave", "memory then");
    // Memory without a disk, which must not count as a checkpoint.
    ot::test::write_file(folder / "checkpoints" / "half.vzvmsave", "memory only");
    return true;
  }
  // Sorted because directory order is unspecified. Just the top level is listed, enough to reveal
  // temporary files left beside the disk.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Rollback, ClonesTheCheckpointOverTheVmAndStartsItAgain) {
  if (!mount("xfs")) GTEST_SKIP() << "no loop-mounted XFS here";
  FakeRunner runner(tmp.path(), kRunId, "ok");
  vms->register_runner(kRunId, runner.child.pid);
  // The third name would lead back to the real checkpoint if it were joined to the path unchecked.
  for (const char* name : {"half", "missing", "../checkpoints/one", ""}) {
    EXPECT_EQ(run("vm_rollback", {{"id", kRunId}, {"name", name}}),
              std::unexpected("no checkpoint named " + std::string(name)));
  }
  EXPECT_TRUE(vms->vm_runner_alive(kRunId)) << "refusals touch nothing";

  EXPECT_EQ(run("vm_rollback", {{"id", kRunId}, {"name", "one"}}), json(nullptr));
  EXPECT_EQ(::waitpid(runner.child.pid, nullptr, WNOHANG), -1) << "the runner was killed";
  EXPECT_EQ(ot::test::read_file(folder / "disk.img"), "disk then");
  EXPECT_EQ(ot::test::read_file(folder / "state.vzvmsave"), "memory then");
  // The checkpoint is copied, not moved, so it can be used again.
  EXPECT_EQ(ot::test::read_file(folder / "checkpoints" / "one.disk"), "disk then");
  // The restart ran (and found no runner program in this test).
  ASSERT_TRUE(ot::test::wait_for_state(app, kRunId, "error"));
  EXPECT_TRUE(vms->vm_status_of(kRunId)["error"].get<std::string>().starts_with(
      "this build of Ombrel has no VM helper"));
  // Listed after the wait, because the restart writes status.json in the background.
  EXPECT_EQ(entries(), (std::vector<std::string>{"checkpoints", "config.json", "disk.img",
                                                 "spec.json", "state.vzvmsave", "status.json"}));
}

TEST_F(Rollback, AFailedCloneLeavesTheVmAsItWas) {
  if (!mount("tmpfs")) GTEST_SKIP() << "no tmpfs mount here";
  FakeRunner runner(tmp.path(), kRunId, "ok");
  vms->register_runner(kRunId, runner.child.pid);
  // Gives the VM a saved memory state that a half-done rollback could lose.
  ot::test::write_file(folder / "state.vzvmsave", "memory now");
  auto failed = run("vm_rollback", {{"id", kRunId}, {"name", "one"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("/bin/cp failed: ")) << failed.error();
  EXPECT_EQ(ot::test::read_file(folder / "disk.img"), "disk now");
  EXPECT_EQ(ot::test::read_file(folder / "state.vzvmsave"), "memory now");
  // No status.json here, so no restart was begun, and no partial clone stayed behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"checkpoints", "config.json", "disk.img",
                                                 "spec.json", "state.vzvmsave"}));
  EXPECT_EQ(vms->runner_pid(kRunId), runner.child.pid) << "still running";
  // Zero means the child exists and hasn't ended: cloning comes before the runner is stopped.
  EXPECT_EQ(::waitpid(runner.child.pid, nullptr, WNOHANG), 0);
}

}  // namespace
