// ombrel-vm on QEMU with a real Debian guest, emulated (as hosts without hardware
// virtualization run it), in a network namespace of its own holding only loopback, its VM
// folder on a loop-mounted XFS image so checkpoints can clone the disk. One boot without
// shares (ssh through the relay, a dtach session kept across save and resume, a checkpoint,
// power-off); one with a read-only and a read-write share, which QEMU 7.2 can't save.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runner_process.hpp"
#include "support/test_support.hpp"

namespace ot::vmrunner {
namespace {

// Bounds of an emulated boot on two loaded cores.
constexpr auto kBoot = 600s;
constexpr auto kSave = 180s;
constexpr auto kPowerOff = 180s;

class QemuChain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespace, loop mount)";
    base = shell(std::string(OT_SOURCE_DIR) + "/tests/vm/build_image 2>/dev/null");
    while (!base.empty() && base.back() == '\n') base.pop_back();
    ASSERT_TRUE(fs::exists(fs::path(base) / "disk.raw")) << "the guest image fixture is missing";
    auto image = tmp / "xfs.img";
    mount_point = tmp / "root";
    fs::create_directories(mount_point);
    shell("truncate -s 2G " + image.string() + " && mkfs.xfs -q " + image.string());
    ASSERT_EQ(::system(("mount -o loop " + image.string() + " " + mount_point.string()).c_str()),
              0);
    mounted = true;
    key = tmp / "key";
    shell("ssh-keygen -q -t ed25519 -N '' -f " + key.string());
  }
  void TearDown() override {
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }

  // A VM folder as the main program makes one: a qcow2 overlay on the base image, a NoCloud seed.
  void make_vm(const Json& shares, const std::string& mounts) {
    vm = mount_point / "vm";
    fs::create_directories(vm / "seed");
    shell("qemu-img create -q -f qcow2 -F raw -b " + base + "/disk.raw " +
          (vm / "disk.img").string() + " 20G");
    std::string pub = shell("tr -d '\\n' < " + key.string() + ".pub");
    test::write_file(vm / "seed" / "user-data",
                     "#cloud-config\nhostname: ovm-abcdefgh\nusers:\n  - name: guest\n"
                     "    uid: 1000\n    homedir: /home/guest\n    shell: /bin/bash\n"
                     "    sudo: \"ALL=(ALL) NOPASSWD:ALL\"\n    lock_passwd: true\n"
                     "    ssh_authorized_keys: [\"" +
                         pub + "\"]\nssh_pwauth: false\n" + mounts);
    test::write_file(vm / "seed" / "meta-data",
                     "instance-id: abcdefgh\nlocal-hostname: ovm-abcdefgh\n");
    shell("xorriso -as mkisofs -quiet -J -R -V cidata -o " + (vm / "seed.iso").string() + " " +
          (vm / "seed").string() + " 2>/dev/null");
    control = tmp / "c.sock";
    relay = tmp / "r.sock";
    Json config = {{"cpus", 2},
                   {"memoryGB", 1},
                   {"mac", "52:54:00:0a:0b:0c"},
                   {"disk", "disk.img"},
                   {"seed", "seed.iso"},
                   {"shares", shares},
                   {"network", true},
                   {"control", control},
                   {"relay", relay},
                   {"hostname", "ovm-abcdefgh"}};
    test::write_file(vm / "config.json", config.dump());
  }

  // The runner in a network namespace with only loopback, emulating.
  Runner start() {
    return Runner({"--net", "/bin/sh", "-c",
                   "ip link set lo up && OT_VM_ACCEL=tcg exec " + std::string(OT_VM_BIN) + " run " +
                       vm.string()},
                  "/usr/bin/unshare");
  }

  std::string ssh(const std::string& remote) {
    return shell("timeout 60 ssh -F /dev/null -i " + key.string() +
                 " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                 " -o LogLevel=ERROR -o ConnectTimeout=30 -o ProxyCommand='nc -U " +
                 relay.string() + "' guest@ovm '" + remote + "' < /dev/null");
  }

  // Waits for the guest's ssh to answer a login through the relay and for cloud-init to finish
  // (it restarts sshd on the way, as the attach program knows).
  bool wait_for_login() {
    auto deadline = std::chrono::steady_clock::now() + kBoot;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ssh("cloud-init status --wait > /dev/null 2>&1; echo ready") == "ready\n") return true;
      std::this_thread::sleep_for(2s);
    }
    return false;
  }

  test::TempDir tmp;
  std::string base;
  fs::path mount_point, vm, key, control, relay;
  bool mounted = false;
};

TEST_F(QemuChain, BootSaveResumeCheckpointPowerOff) {
  make_vm(Json::array(), "");
  std::string session_pid;
  {
    Runner runner(start());
    EXPECT_EQ(runner.states(4),
              (std::vector<std::string>{"control", "relay", "warning", "booting"}));
    EXPECT_EQ(runner.states(1, kBoot), (std::vector<std::string>{"running"}));
    EXPECT_EQ(runner.last().value("ip", ""), "192.168.64.15");
    ASSERT_TRUE(wait_for_login());
    EXPECT_EQ(ssh("hostname"), "ovm-abcdefgh\n");
    // Its descriptors leave the ssh session, which would otherwise stay open for it.
    session_pid =
        ssh("dtach -n /tmp/ot-s.sock sleep 100000 < /dev/null > /dev/null 2>&1; "
            "pgrep -x sleep");
    ASSERT_FALSE(session_pid.empty());
    ::kill(runner.pid(), SIGTERM);
    EXPECT_EQ(runner.states(1, kSave), (std::vector<std::string>{"saved"}));
    EXPECT_EQ(runner.exit_code(30s), 0);
  }
  ASSERT_TRUE(fs::exists(vm / "state.vzvmsave"));
  {
    Runner runner(start());
    EXPECT_EQ(runner.states(4, kSave),
              (std::vector<std::string>{"control", "relay", "warning", "resumed"}));
    EXPECT_FALSE(fs::exists(vm / "state.vzvmsave"));
    EXPECT_EQ(runner.states(1, kBoot), (std::vector<std::string>{"running"}));
    ASSERT_TRUE(wait_for_login());
    EXPECT_EQ(ssh("pgrep -x sleep"), session_pid) << "the session lived through the save";
    EXPECT_EQ(command(control, "checkpoint c1", kSave), "ok\n");
    EXPECT_EQ(runner.states(1), (std::vector<std::string>{"checkpoint"}));
    EXPECT_TRUE(fs::exists(vm / "checkpoints" / "c1.vzvmsave"));
    EXPECT_TRUE(fs::exists(vm / "checkpoints" / "c1.disk"));
    // One right after the last one's answer: QEMU must have left that migration first.
    EXPECT_EQ(command(control, "checkpoint c2", kSave), "ok\n");
    EXPECT_EQ(runner.states(1), (std::vector<std::string>{"checkpoint"})) << runner.last();
    EXPECT_FALSE(fs::exists(vm / "checkpoints" / "c2.vzvmsave.tmp"));
    EXPECT_EQ(ssh("echo after"), "after\n");
    ssh("sudo poweroff");
    EXPECT_EQ(runner.states(1, kPowerOff), (std::vector<std::string>{"stopped"}));
    EXPECT_EQ(runner.exit_code(30s), 0);
  }
}

TEST_F(QemuChain, SharesAreMountedHeldReadOnlyAndPowerOffInsteadOfSaving) {
  auto read_only = tmp / "ro";
  auto writable = tmp / "rw";
  fs::create_directories(read_only);
  fs::create_directories(writable);
  test::write_file(read_only / "hello", "from the host\n");
  // The guest user is the person, who owns what they share.
  ASSERT_EQ(::chown(writable.c_str(), 1000, 1000), 0);
  std::string ro_guest = read_only.string();
  std::string rw_guest = writable.string();
  make_vm(Json::array({{{"path", read_only}, {"tag", "share0"}, {"readOnly", true}},
                       {{"path", writable}, {"tag", "share1"}, {"readOnly", false}}}),
          "mounts:\n  - [\"share0\", \"" + ro_guest +
              "\", virtiofs, \"ro,nofail\", \"0\", \"0\"]\n"
              "  - [\"share1\", \"" +
              rw_guest +
              "\", virtiofs, \"nofail\", \"0\", \"0\"]\n"
              "runcmd:\n  - [mkdir, -p, \"" +
              read_only.string() + "\"]\n  - [mkdir, -p, \"" + writable.string() +
              "\"]\n  - [mount, -a]\n");
  Runner runner(start());
  EXPECT_EQ(runner.states(5),
            (std::vector<std::string>{"control", "relay", "warning", "warning", "booting"}));
  EXPECT_EQ(runner.states(1, kBoot), (std::vector<std::string>{"running"}));
  ASSERT_TRUE(wait_for_login());
  // cloud-init mounts the shares from its runcmd; give it its time.
  std::string mounted;
  for (int i = 0; i < 60 && mounted != "2\n"; ++i) {
    mounted = ssh("grep -c \" virtiofs \" /proc/mounts");
    if (mounted != "2\n") std::this_thread::sleep_for(3s);
  }
  ASSERT_EQ(mounted, "2\n");
  EXPECT_EQ(ssh("cat \"" + read_only.string() + "/hello\""), "from the host\n");
  std::string wrote = ssh("echo made > \"" + writable.string() + "/made\" 2>&1");
  EXPECT_EQ(test::read_file(writable / "made"), "made\n")
      << wrote << ssh("grep virtiofs /proc/mounts; ls -la \"" + writable.string() + "\" 2>&1");
  // Even root in the guest, remounting it writable, can't write the host's folder.
  ssh("sudo mount -o remount,rw \"" + read_only.string() + "\"; sudo touch \"" +
      read_only.string() + "/x\"");
  EXPECT_FALSE(fs::exists(read_only / "x"));

  EXPECT_EQ(command(control, "checkpoint c1", kSave), "error\n");
  auto events = runner.states(1);
  ASSERT_EQ(events, (std::vector<std::string>{"error"}));
  EXPECT_TRUE(runner.last().value("error", "").starts_with("save: shared folders can't be saved"));
  ::kill(runner.pid(), SIGTERM);
  EXPECT_EQ(runner.states(1, kPowerOff), (std::vector<std::string>{"stopped"}));
  EXPECT_EQ(runner.exit_code(30s), 0);
  EXPECT_FALSE(fs::exists(vm / "state.vzvmsave"));
}

}  // namespace
}  // namespace ot::vmrunner
