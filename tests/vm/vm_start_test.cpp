// Starting VMs with the real runner on its namespace guest: the statuses a start publishes, one
// runner however many starts race, a start waiting behind a suspend, the ways a runner ends and
// the starts that fail before a runner exists.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "ipc/dispatch.hpp"
#include "platform/pty.hpp"
#include "vm/vm_attach.hpp"
#include "vm/vm_ssh.hpp"
#include "vm/vm_start.hpp"
#include "vm/vm_supervision.hpp"
#include "vm_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ot::test::shell_out;
using ot::test::state_names;
using ot::test::vm_states;
using ot::test::wait_for_state;

constexpr const char* kStartId = "abcdefgh-0001";

struct VmStart : ::testing::Test {
  ot::test::TempDir tmp;
  ot::test::WindowlessApp app;
  std::shared_ptr<ot::vm::Vms> vms;
  fs::path folder;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the namespace guest needs root";
    ot::test::put_env("TMPDIR", tmp.path().string());
    ot::test::put_env("XDG_RUNTIME_DIR", tmp.path().string());
    ot::test::put_env("OT_VM_MACHINE", "namespace");
    const fs::path root = vm_root();
    if (root.empty()) GTEST_SKIP() << "no file system that clones here";
    vms = std::make_shared<ot::vm::Vms>(&app, root);
    app.state().manage(vms);
    vms->set_runner_program(fs::path(OT_VM_BIN));
    ot::vm::VmLimits limits;
    limits.poll = 20ms;
    vms->set_limits(limits);
    folder = ot::vm::vm_dir(root, kStartId);
    make_vm();
  }
  virtual fs::path vm_root() { return tmp.path(); }
  void TearDown() override {
    if (!vms) return;
    vms->kill_vm_runner(kStartId);
    // Start and watcher threads hold the bookkeeping, and it points at this test's app.
    EXPECT_TRUE(ot::test::wait_until([&] { return vms.use_count() <= 2; }, 20s));
  }

  // What the creator leaves: seed, keys and a configuration naming the VM's sockets.
  void make_vm() {
    fs::create_directories(folder / "seed");
    shell_out("ssh-keygen -q -t ed25519 -N '' -C ombrel-vm -f " + (folder / "id_ed25519").string());
    ot::test::write_file(folder / "seed" / "user-data",
                         "#cloud-config\nhostname: ovm-abcdefgh\nusers:\n  - name: guest\n"
                         "    uid: 1000\n    homedir: /home/guest\n    shell: /bin/bash\n"
                         "    ssh_authorized_keys: [\"" +
                             shell_out("tr -d '\\n' < " + (folder / "id_ed25519.pub").string()) +
                             "\"]\n");
    ot::test::write_file(folder / "seed" / "meta-data",
                         "instance-id: abcdefgh\nlocal-hostname: ovm-abcdefgh\n");
    shell_out("xorriso -as mkisofs -quiet -J -R -V cidata -o " + (folder / "seed.iso").string() +
              " " + (folder / "seed").string() + " 2>/dev/null");
    ot::test::write_file(folder / "disk.img", std::string(4096, 'd'));
    ot::test::write_file(folder / "spec.json", R"({"id": "abcdefgh-0001"})");
    ot::test::write_file(folder / "config.json",
                         json{{"control", ot::vm::vm_control_socket_path(kStartId)},
                              {"cpus", 1},
                              {"disk", "disk.img"},
                              {"hostname", "ovm-abcdefgh"},
                              {"mac", "52:54:00:0a:0b:0c"},
                              {"memoryGB", 2},
                              {"network", true},
                              {"relay", ot::vm::vm_relay_socket_path(kStartId)},
                              {"seed", "seed.iso"},
                              {"shares", json::array()}}
                             .dump(2));
  }

  ot::vm::VmSpec spec() const {
    ot::vm::VmSpec s;
    s.id = kStartId;
    return s;
  }

  std::expected<json, std::string> run(const std::string& name, json args) {
    const auto* row = ot::ipc::find_command(ot::app::command_table(), name);
    if (row == nullptr) return std::unexpected("no row " + name);
    return ot::test::invoke(app, row->handler, name, std::move(args));
  }
};

TEST_F(VmStart, RacingStartsMakeOneRunnerWhoseEventsAreMergedOnce) {
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) starters.emplace_back([&] { vms->ensure_vm_started(spec()); });
  for (auto& t : starters) t.join();
  ASSERT_TRUE(wait_for_state(app, kStartId, "running")) << json(vm_states(app, kStartId)).dump();
  // More starts once it runs change nothing.
  const pid_t runner = vms->runner_pid(kStartId).value_or(-1);
  vms->ensure_vm_started(spec());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(vms->runner_pid(kStartId), runner);
  auto states = vm_states(app, kStartId);
  EXPECT_EQ(state_names(states),
            (std::vector<std::string>{"booting", "control", "relay", "booting", "running"}));
  EXPECT_EQ(states.front(), (json{{"id", kStartId}, {"state", "booting"}}));
  EXPECT_EQ(states.back()["socket"], ot::vm::vm_relay_socket_path(kStartId).string());
  EXPECT_EQ(states.back()["ip"], "192.168.64.15");
  EXPECT_FALSE(vms->is_starting(kStartId));
}

TEST_F(VmStart, SuspendSavesAndAStartBehindItResumes) {
  vms->ensure_vm_started(spec());
  ASSERT_TRUE(wait_for_state(app, kStartId, "running"));
  // Entered here as the suspend itself enters it, so the start below surely meets it.
  vms->begin_suspending(kStartId);
  std::expected<json, std::string> suspended;
  std::thread suspend([&] { suspended = run("vm_suspend", {{"id", kStartId}}); });
  // A pane opened during the save waits for it, then resumes the saved machine.
  vms->ensure_vm_started(spec());
  suspend.join();
  EXPECT_EQ(suspended, json(nullptr));
  ASSERT_TRUE(wait_for_state(app, kStartId, "running")) << json(vm_states(app, kStartId)).dump();
  auto names = state_names(vm_states(app, kStartId));
  // The runner's end repeats "saved" unless the waiting start was quicker.
  if (auto twice = std::adjacent_find(names.begin(), names.end());
      twice != names.end() && *twice == "saved") {
    names.erase(twice);
  }
  const auto saved = std::find(names.begin(), names.end(), "saved");
  ASSERT_NE(saved, names.end()) << json(names).dump();
  EXPECT_EQ(
      std::vector<std::string>(saved, names.end()),
      (std::vector<std::string>{"saved", "resuming", "control", "relay", "resumed", "running"}));
  std::size_t history = 0;
  for (const auto& [event, payload] : app.emitted()) history += event == "history-changed";
  EXPECT_EQ(history, 1u);
}

TEST_F(VmStart, RunnerEndingsAndARestartAfterwards) {
  vms->ensure_vm_started(spec());
  ASSERT_TRUE(wait_for_state(app, kStartId, "running"));
  // Killed while running: stopped, and unregistered by its watcher.
  ::kill(*vms->runner_pid(kStartId), SIGKILL);
  ASSERT_TRUE(wait_for_state(app, kStartId, "stopped"));
  EXPECT_TRUE(ot::test::wait_until([&] { return !vms->vm_runner_alive(kStartId); }));
  // The next start runs a new runner, which fails on a broken configuration: error stays.
  ot::test::write_file(folder / "config.json", R"({"cpus": 1})");
  vms->ensure_vm_started(spec());
  ASSERT_TRUE(wait_for_state(app, kStartId, "error"));
  EXPECT_TRUE(vms->vm_status_of(kStartId)["error"].get<std::string>().starts_with("config.json: "));
  EXPECT_TRUE(ot::test::wait_until([&] { return !vms->vm_runner_alive(kStartId); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(vms->vm_status_of(kStartId)["state"], "error");
}

TEST_F(VmStart, StartsThatFailBeforeARunnerExists) {
  // No runner program found.
  vms->set_runner_program(std::nullopt);
  vms->ensure_vm_started(spec());
  ASSERT_TRUE(wait_for_state(app, kStartId, "error"));
  EXPECT_TRUE(vms->vm_status_of(kStartId)["error"].get<std::string>().starts_with(
      "this build of Ombrel has no VM helper ("));
  EXPECT_TRUE(fs::exists(folder / "config.json")) << "the folder stays";
  EXPECT_EQ(run("vm_available", json::object()), json(false));
  // A runner that can't be started: the system's text replaces "booting".
  vms->set_runner_program(tmp / "missing-runner");
  vms->ensure_vm_started(spec());
  ASSERT_TRUE(ot::test::wait_until([&] { return vm_states(app, kStartId).size() == 3; }));
  EXPECT_EQ(state_names(vm_states(app, kStartId)),
            (std::vector<std::string>{"error", "booting", "error"}));
  EXPECT_EQ(vms->vm_status_of(kStartId)["error"], "No such file or directory");
  // The creator's failure, for a VM without a folder; the id leaves starting each time.
  vms->set_vm_creator(
      [](ot::vm::Vms&, const ot::vm::VmSpec&) -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string("couldn't download the Debian image"));
      });
  vms->ensure_vm_started(spec());
  ASSERT_TRUE(ot::test::wait_until([&] { return vm_states(app, kStartId).size() == 4; }));
  EXPECT_EQ(vms->vm_status_of(kStartId), (json{{"id", kStartId},
                                               {"state", "error"},
                                               {"error", "couldn't download the Debian image"}}));
  EXPECT_FALSE(vms->is_starting(kStartId));
  vms->set_runner_program(fs::path(OT_VM_BIN));
  EXPECT_EQ(run("vm_available", json::object()), json(true));
}

TEST_F(VmStart, EndTerminalEndsThatPanesSessionInTheGuest) {
  ot::test::put_env("USER", "guest");
  vms->ensure_vm_started(spec());
  ASSERT_TRUE(wait_for_state(app, kStartId, "running"));
  auto guest = [&](const std::string& remote) {
    auto ssh =
        ot::vm::vm_ssh_command(folder, ot::vm::RelayTarget{ot::vm::vm_relay_socket_path(kStartId)});
    ssh.args.insert(ssh.args.end(), {"-o", "BatchMode=yes", remote});
    return ot::platform::run_capturing(ssh.program, ssh.args).value_or("");
  };
  guest(
      "dtach -n /tmp/ot-pane-a.sock bash -c 'sleep 600'; dtach -n /tmp/ot-pane-ab.sock bash -c "
      "'sleep 600'");
  const std::string both = "for k in a ab; do test -S /tmp/ot-pane-$k.sock && echo $k; done";
  ASSERT_EQ(guest(both), "a\nab\n");
  EXPECT_EQ(run("vm_end_terminal", {{"id", kStartId}, {"key", "pane-a;rm -rf /"}}), json(nullptr));
  EXPECT_EQ(guest(both), "a\nab\n") << "the key is cleaned to a name that has no session";
  EXPECT_EQ(run("vm_end_terminal", {{"id", kStartId}, {"key", "pane-a"}}), json(nullptr));
  EXPECT_TRUE(ot::test::wait_until([&] { return guest(both) == "ab\n"; }, 10s));
  EXPECT_TRUE(fs::exists(folder / "known_hosts")) << "the host key was kept for this VM";
}

// The pane program on a real terminal: the banner while the VM boots, the guest's shell in its
// dtach session with the hook reporting typed commands, and the same shell after ssh was killed.
TEST_F(VmStart, AttachWaitsConnectsAndReconnectsToTheSameShell) {
  ot::test::put_env("USER", "guest");
  ot::test::write_file(folder / "status.json", R"({"id": "abcdefgh-0001", "state": "booting"})");
  const std::string token = "0123456789abcdef0123456789abcdef";
  ot::test::PtyProgram attach(OT_APP_BIN,
                              {"--vm-attach", folder.string(), "pane-1", "/no/such/folder"},
                              tmp.path(), {"OMBREL_CMDLOG_TOKEN=" + token});
  auto& seen = attach.seen;
  auto read_until = [&](const std::string& needle) { return attach.read_until(needle); };
  auto type = [&](const std::string& text) { attach.type(text); };
  EXPECT_TRUE(read_until(ot::vm::banner_bytes("booting\u2026"))) << seen;

  vms->ensure_vm_started(spec());
  ASSERT_TRUE(wait_for_state(app, kStartId, "running"));
  // The folder doesn't exist in the guest: the shell starts at home.
  type("X=41; echo $((X+1)) in $PWD\r");
  ASSERT_TRUE(read_until("42 in /home/guest")) << seen;
  EXPECT_NE(seen.find("\x1b]7337;cmd;" + token + ";" +
                      ot::vm::base64_encode("X=41; echo $((X+1)) in $PWD") + ";"),
            std::string::npos)
      << seen;

  // A lost connection: the banner, then the same session again.
  seen.clear();
  shell_out("pkill -KILL -f '^/usr/bin/ssh -i " + (folder / "id_ed25519").string() + "'");
  EXPECT_TRUE(read_until(ot::vm::banner_bytes("connection lost; reconnecting\u2026"))) << seen;
  type("echo again $((X+2))\r");
  EXPECT_TRUE(read_until("again 43")) << seen;

  // The shell's own end ends the pane program with status 0.
  type("exit\r");
  EXPECT_TRUE(attach.child->wait_for_exit(30s));
  auto code = attach.child->try_wait();
  ASSERT_TRUE(code && *code) << "ended";
  EXPECT_EQ(**code, 0);
}

// The same VM folder on a loop-mounted XFS image, where checkpoints and rollbacks can clone.
struct VmOnXfs : VmStart {
  fs::path mount_point;
  fs::path vm_root() override {
    mount_point = tmp / "xfs";
    fs::create_directories(mount_point);
    const fs::path image = tmp / "xfs.img";
    const std::string line = "truncate -s 320M " + image.string() + " && mkfs.xfs -q " +
                             image.string() + " && mount -o loop " + image.string() + " " +
                             mount_point.string() + " 2>/dev/null";
    if (::system(line.c_str()) != 0) return {};
    return mount_point;
  }
  void TearDown() override {
    VmStart::TearDown();
    if (!mount_point.empty()) ::umount2(mount_point.c_str(), MNT_DETACH);
  }
};

TEST_F(VmOnXfs, CheckpointThenRollbackRestartsFromIt) {
  vms->ensure_vm_started(spec());
  ASSERT_TRUE(wait_for_state(app, kStartId, "running"));
  EXPECT_EQ(run("vm_checkpoint", {{"id", kStartId}, {"name", "before update"}}), json(nullptr));
  EXPECT_TRUE(fs::exists(folder / "checkpoints" / "beforeupdate.disk"));
  EXPECT_TRUE(ot::test::wait_until(
      [&] { return vms->vm_status_of(kStartId).value("file", "") == "beforeupdate.vzvmsave"; }));
  ot::test::write_file(folder / "disk.img", std::string(4096, 'n'));
  const pid_t old_runner = vms->runner_pid(kStartId).value_or(-1);

  EXPECT_EQ(run("vm_rollback", {{"id", kStartId}, {"name", "beforeupdate"}}), json(nullptr));
  ASSERT_TRUE(ot::test::wait_until([&] {
    auto runner = vms->runner_pid(kStartId);
    return runner && *runner != old_runner && vms->vm_status_of(kStartId)["state"] == "running";
  })) << json(vm_states(app, kStartId)).dump();
  EXPECT_EQ(ot::test::read_file(folder / "disk.img"), std::string(4096, 'd'));
  auto names = state_names(vm_states(app, kStartId));
  const auto resuming = std::find(names.begin(), names.end(), "resuming");
  ASSERT_NE(resuming, names.end()) << json(names).dump();
  // The old runner's end, coming after the restart began, never marks the VM stopped.
  EXPECT_EQ(std::find(resuming, names.end(), "stopped"), names.end()) << json(names).dump();
}

}  // namespace

// A folder made while the sockets lived in the shared temporary folder: its config.json is
// brought to the private folder before the runner reads it, or the runner would bind one place
// and this program connect to another.
TEST(VmSocketsMove, AnOlderConfigIsPointedAtThePrivateSocketFolder) {
  ot::test::TempDir tmp;
  ot::test::put_env("XDG_RUNTIME_DIR", tmp.path().string());
  const fs::path old_vm = tmp / "old";
  const fs::path quiet_vm = tmp / "quiet";
  fs::create_directories(old_vm);
  fs::create_directories(quiet_vm);
  ot::test::write_file(
      old_vm / "config.json",
      json{{"control", "/tmp/ovm-abcdefgh.sock"}, {"cpus", 2}, {"relay", "/tmp/ovs-abcdefgh.sock"}}
          .dump());
  ot::test::write_file(quiet_vm / "config.json", R"({"cpus": 1})");
  ASSERT_TRUE(ot::vm::point_vm_sockets_here(old_vm, "abcdefgh"));
  ASSERT_TRUE(ot::vm::point_vm_sockets_here(quiet_vm, "abcdefgh"));
  EXPECT_EQ(json::parse(ot::test::read_file(old_vm / "config.json")),
            (json{{"control", (tmp / "ombrel-vm/ovm-abcdefgh.sock").string()},
                  {"cpus", 2},
                  {"relay", (tmp / "ombrel-vm/ovs-abcdefgh.sock").string()}}));
  EXPECT_EQ(ot::test::read_file(quiet_vm / "config.json"), R"({"cpus": 1})") << "left as it was";
  ot::test::put_env("XDG_RUNTIME_DIR", std::nullopt);
}
