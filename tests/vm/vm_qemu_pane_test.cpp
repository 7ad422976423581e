// A Linux VM pane from end to end, as the page drives it: pty_spawn with a VM spec makes the VM
// from the base image, the runner boots it on QEMU (emulated, in a network namespace holding
// only loopback), cloud-init sets the guest up from the seed and the pane lands in the guest's
// shell; its commands reach commands.db with the pane's token; a suspend, a new pane on the same
// shell, a checkpoint and a rollback follow. The VM root is a loop-mounted XFS image so the
// checkpoint and the rollback clone the disk. This binary is also the pane's --vm-attach program.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "cmdlog/cmdlog_test_support.hpp"
#include "cmdlog/scanner.hpp"
#include "cmdlog/terminal_log_link.hpp"
#include "platform/host_facts.hpp"
#include "support/net_namespace.hpp"
#include "terminals/terminal_fixture.hpp"
#include "vm/vm_attach.hpp"
#include "vm/vm_create.hpp"
#include "vm_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPaneId = "e2e00001-pane";
// Bounds of an emulated boot, save and resume on two loaded cores.
constexpr auto kBoot = 480s;
constexpr auto kSettle = 240s;

class VmPane : public ot::test::TerminalFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !ot::test::own_net_namespace()) {
      GTEST_SKIP() << "needs root (network namespace, loop mount)";
    }
    TerminalFixture::SetUp();
    std::string base =
        ot::test::shell_out(std::string(OT_SOURCE_DIR) + "/tests/vm/build_image 2>/dev/null");
    while (!base.empty() && base.back() == '\n') base.pop_back();
    ASSERT_TRUE(fs::exists(fs::path(base) / "disk.raw")) << "the guest image fixture is missing";

    root = tmp / "root";
    fs::create_directories(root);
    const fs::path image = tmp / "xfs.img";
    ASSERT_EQ(
        std::system(("truncate -s 6G " + image.string() + " && mkfs.xfs -q " + image.string() +
                     " && mount -o loop " + image.string() + " " + root.string())
                        .c_str()),
        0);
    mounted = true;
    // The test guest stands in for Debian's cloud image: in place, nothing is fetched.
    fs::create_directories(root / "images");
    fs::create_symlink(fs::path(base) / "disk.raw",
                       root / "images" / ("debian-13-" + ot::platform::debian_arch() + ".raw"));

    // The sockets live in XDG_RUNTIME_DIR's folder; a short one keeps their paths within bounds.
    ot::test::put_env("TMPDIR", tmp.path().string());
    ot::test::put_env("XDG_RUNTIME_DIR", tmp.path().string());
    ot::test::put_env("USER", "tester");
    ot::test::put_env("OT_VM_ACCEL", "tcg");
    vms = std::make_shared<ot::vm::Vms>(&app_, root);
    vms->set_vm_creator([](ot::vm::Vms& v, const ot::vm::VmSpec& spec) {
      return ot::vm::create_vm(v, spec, "http://127.0.0.1:9/");
    });
    vms->set_runner_program(fs::path(OT_VM_BIN));
    app_.state().manage(vms);
    app_.state().manage<ot::terminals::VmHost>(vms);
    app_.state().manage(log.shared());
    app_.state().manage(ot::cmdlog::terminal_log_link(log.shared()));
  }
  void TearDown() override {
    for (auto id : panes) (void)call("pty_kill", {{"id", id}});
    if (vms) {
      vms->kill_vm_runner(kPaneId);
      // The runner's watcher holds the Vms and reports to the app: it ends before they go. The
      // app's registry holds two references (as itself and as the VM host).
      EXPECT_TRUE(ot::test::wait_until([&] { return vms.use_count() <= 3; }, 20s))
          << vms.use_count();
    }
    if (mounted) ::umount2(root.c_str(), MNT_DETACH);
  }

  std::uint32_t open_pane(const std::string& tag) {
    const auto id = spawn(tag, {{"vm", {{"id", kPaneId}, {"cpus", 2}, {"memoryGB", 2}}},
                                {"vmKey", "pane-1"},
                                {"cwd", "/"}});
    panes.push_back(id);
    return id;
  }

  // Types the line until the pane shows `marker` (the shell computes it, so the typed line's
  // echo never matches): keys typed before the guest's shell is there may be lost.
  bool until_shown(const std::string& tag, std::uint32_t id, const std::string& line,
                   const std::string& marker, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::size_t from = out(tag).data().size();
    while (std::chrono::steady_clock::now() < deadline) {
      type(id, line + "\r");
      if (out(tag).wait_for(marker, 10s, from)) return true;
    }
    return false;
  }

  std::expected<json, std::string> run(const std::string& name, json args) {
    const auto* row = ot::ipc::find_command(ot::app::command_table(), name);
    if (row == nullptr) return std::unexpected("no row " + name);
    return ot::test::invoke(app_, row->handler, name, std::move(args));
  }

  ot::test::TempDir tmp;
  ot::test::LogFixture log{true};
  fs::path root;
  bool mounted = false;
  std::shared_ptr<ot::vm::Vms> vms;
  std::vector<std::uint32_t> panes;
};

TEST_F(VmPane, CreatesBootsLogsSuspendsResumesAndRollsBack) {
  const auto first = open_pane("a");
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(until_shown("a", first, "echo up-$((6*7))", "up-42", kBoot))
      << out("a").data()
      << ot::test::shell_out("cat " + (root / "vms" / kPaneId / "status.json").string());
  const fs::path folder = ot::vm::vm_dir(root, kPaneId);
  EXPECT_EQ(ot::test::shell_out("qemu-img info -U --output=json " + (folder / "disk.img").string() +
                                " | grep -c '\"backing-filename\": \"../../images/debian-13-'"),
            "1\n");

  // The typed command's row carries the pane: its token is the one the VM session keeps.
  ASSERT_TRUE(until_shown("a", first, "MARK=kept; echo typed-$((6*7))", "typed-42", kSettle));
  const std::string token =
      ot::test::read_file(root / "vm-tokens" / (std::string(kPaneId) + "-pane-1.token"));
  EXPECT_EQ(ot::cmdlog::cmdlog_token(log.log(), first), token);
  ASSERT_TRUE(ot::test::wait_until(
      [&] {
        auto rows = log.rows();
        return std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
          return r.pty == first && r.command == "MARK=kept; echo typed-$((6*7))" &&
                 r.exit_code == 0;
        });
      },
      20s));

  // Suspended, the VM is saved; a new pane resumes it and reattaches the same shell.
  EXPECT_EQ(run("vm_suspend", {{"id", kPaneId}}), json(nullptr));
  EXPECT_TRUE(fs::exists(folder / "state.vzvmsave"));
  EXPECT_EQ(call("pty_kill", {{"id", first}}), json(nullptr));
  const auto second = open_pane("b");
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(until_shown("b", second, "echo $MARK-$((6*7))", "kept-42", kSettle))
      << out("b").data();
  EXPECT_EQ(ot::cmdlog::cmdlog_token(log.log(), second), token) << "the pane's token is kept";

  // A checkpoint, a change, a rollback: the pane reconnects and the change is gone.
  EXPECT_EQ(run("vm_checkpoint", {{"id", kPaneId}, {"name", "before"}}), json(nullptr));
  EXPECT_TRUE(fs::exists(folder / "checkpoints" / "before.disk"));
  ASSERT_TRUE(
      until_shown("b", second, "touch ~/changed && sync && echo made-$((6*7))", "made-42", kSettle));
  EXPECT_EQ(run("vm_rollback", {{"id", kPaneId}, {"name", "before"}}), json(nullptr));
  ASSERT_TRUE(until_shown("b", second,
                          "test -e ~/changed && echo still-$((6*7)) || echo gone-$((6*7))", "-42",
                          kSettle))
      << out("b").data();
  const std::string after = out("b").data();
  EXPECT_NE(after.rfind("gone-42"), std::string::npos);
  EXPECT_EQ(after.find("still-42"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  // The panes run this binary as their VM attach program.
  if (argc >= 5 && std::string_view(argv[1]) == "--vm-attach") {
    ot::vm::vm_attach(argv[2], argv[3], argv[4]);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread: everything the test starts shares a network of loopback only.
  if (::geteuid() == 0 && ot::test::enter_own_net_namespace()) {
    ot::test::own_net_namespace() = ot::test::sh("ip link set lo up");
  }
  return RUN_ALL_TESTS();
}
