// ombrel-vm as a process on the namespace guest: its event order, control commands on separate
// connections, signals, restore and failed restore, the relay with real ssh, checkpoints on a
// file system that clones and one that doesn't, the folder lock and the end of its guest.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "address.hpp"
#include "platform/child_process.hpp"
#include "platform/unix_socket.hpp"
#include "runner_process.hpp"
#include "support/test_support.hpp"

namespace ot::vmrunner {
namespace {

// Runs ombrel-vm as a separate process on a prepared VM folder and judges it from outside: by its
// JSON events, its control replies, its exit code and the files it leaves. SetUp selects the
// namespace guest and make_vm builds the folder: key, seed image, disk and config. A test then
// starts a Runner on it and reads events in order; reading consumes them, so states(1) after
// states(4) means the fifth event. The usage test needs neither the folder nor root.
class VmFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without root no folder is built and the test body doesn't
    // run.
    if (::geteuid() != 0) GTEST_SKIP() << "the namespace guest needs root";
    ::setenv("OT_VM_MACHINE", "namespace", 1);
    make_vm(tmp.path());
  }
  // May be called again with another root: vm then moves there, while the sockets and the key keep
  // their paths in tmp.
  void make_vm(const fs::path& root) {
    vm = root / "vm";
    fs::create_directories(vm / "seed");
    control = tmp / "c.sock";
    relay = tmp / "r.sock";
    key = tmp / "key";
    shell("ssh-keygen -q -t ed25519 -N '' -f " + key.string());
    // The public key file ends in a newline, which tr removes so that the quoted YAML string stays
    // on one line. This key is what lets ssh() log in as guest.
    test::write_file(vm / "seed" / "user-data",
                     "#cloud-config\nhostname: ovm-abcdefgh\nusers:\n  - name: guest\n"
                     "    uid: 1000\n    homedir: /home/guest\n    shell: /bin/bash\n"
                     "    ssh_authorized_keys: [\"" +
                         shell("tr -d '\\n' < " + key.string() + ".pub") + "\"]\n");
    test::write_file(vm / "seed" / "meta-data",
                     "instance-id: abcdefgh\nlocal-hostname: ovm-abcdefgh\n");
    // cloud-init finds a seed image by its volume label, cidata, so the label matters as much as
    // the two files in it.
    shell("xorriso -as mkisofs -quiet -J -R -V cidata -o " + (vm / "seed.iso").string() + " " +
          (vm / "seed").string() + " 2>/dev/null");
    // The content is known so that the XFS test can compare the cloned disk byte for byte.
    test::write_file(vm / "disk.img", std::string(4096, 'd'));
    write_config(Json::object());
  }
  void write_config(const Json& extra) {
    Json config = {{"cpus", 2},
                   {"memoryGB", 1},
                   {"mac", "52:54:00:0a:0b:0c"},
                   {"disk", "disk.img"},
                   {"seed", "seed.iso"},
                   {"shares", Json::array()},
                   {"network", true},
                   {"control", control},
                   {"relay", relay},
                   {"hostname", "ovm-abcdefgh"}};
    // update replaces keys of the same name and keeps the rest: {"seed": "missing.iso"} changes
    // the seed alone. Each call starts from the defaults, so an earlier override is gone.
    if (extra.is_object()) config.update(extra);
    test::write_file(vm / "config.json", config.dump());
  }
  // Runs a command in the guest through the relay: nc joins ssh to the relay socket, so the host
  // name ovm is never looked up. The remote text stands in single quotes, so it must not contain
  // one itself, and variables in it are expanded by the guest's shell. Input goes through a file;
  // when empty, the command sees the end of its input at once.
  std::string ssh(const std::string& remote, const std::string& input = "") {
    auto in = tmp / "ssh-input";
    test::write_file(in, input);
    return shell("timeout 20 ssh -F /dev/null -i " + key.string() +
                 " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                 " -o LogLevel=ERROR -o ProxyCommand='nc -U " +
                 relay.string() + "' guest@ovm '" + remote + "' < " + in.string());
  }
  Runner start() { return Runner({"run", vm.string()}); }

  test::TempDir tmp;
  fs::path vm, control, relay, key;
};

TEST(RunnerUsage, WrongCommandLinesEndWithTheUsage) {
  // No arguments, an unknown verb with the right count, and the right verb without its folder.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"start", "/tmp"}, {"run"}}) {
    Runner runner(args);
    auto event = runner.next();
    EXPECT_EQ(event, (Json{{"state", "error"}, {"error", "usage: ombrel-vm run <dir>"}}));
    EXPECT_TRUE(runner.next(2s).is_null());
    EXPECT_EQ(runner.exit_code(), 1);
  }
}

// Each case expects the error as the very first event, so no socket has been announced and no boot
// has begun.
TEST_F(VmFolder, BadConfigAndBadSocketPathsEndBeforeBooting) {
  test::write_file(vm / "config.json", R"({"cpus":1})");
  {
    Runner runner(start());
    auto event = runner.next();
    EXPECT_TRUE(event.value("error", "").starts_with("config.json: ")) << event;
    EXPECT_EQ(runner.exit_code(), 1);
  }
  // 5 + 100 + 5 = 110 characters, more than the 108 bytes a Linux socket address has for its path.
  write_config({{"control", "/tmp/" + std::string(100, 'c') + ".sock"}});
  {
    Runner runner(start());
    EXPECT_EQ(runner.next().value("error", ""),
              "control socket path too long: /tmp/" + std::string(100, 'c') + ".sock");
    EXPECT_EQ(runner.exit_code(), 1);
  }
  // This config reads well and its socket paths fit; the missing file is found only when the
  // machine is validated, hence the other prefix.
  write_config({{"seed", "missing.iso"}});
  {
    Runner runner(start());
    EXPECT_TRUE(runner.next().value("error", "").starts_with("invalid VM: "));
    EXPECT_EQ(runner.exit_code(), 1);
  }
}

TEST_F(VmFolder, BootsServesCommandsSavesOnSignalAndResumes) {
  {
    Runner runner(start());
    // Both sockets are announced before the boot, so a client can connect while the guest is still
    // starting.
    EXPECT_EQ(runner.states(4),
              (std::vector<std::string>{"control", "relay", "booting", "running"}));
    EXPECT_EQ(runner.last(), (Json{{"state", "running"}, {"ip", "192.168.64.15"}}));
    // Connecting to a Unix socket on Linux needs write permission, so 0600 keeps other users out.
    EXPECT_EQ(test::file_mode(control), 0600u);
    EXPECT_EQ(test::file_mode(relay), 0600u);
    EXPECT_EQ(command(control, "status\n"), "{\"state\":\"running\",\"ip\":\"192.168.64.15\"}\n");
    // Commands are case-sensitive, and a checkpoint needs a name; surrounding white space is
    // dropped, as " save " shows further down.
    EXPECT_EQ(command(control, "Save"), "unknown\n");
    EXPECT_EQ(command(control, "checkpoint "), "unknown\n");
    EXPECT_EQ(command(control, ""), "unknown\n");
    EXPECT_EQ(ssh("hostname; id -un; echo $HOME"), "ovm-abcdefgh\nguest\n/home/guest\n");

    // A second runner on the same folder must not boot the same disk.
    Runner second(start());
    // The refusal is the second runner's first event, so it hasn't touched the sockets of the
    // first, which still answers the signal below.
    EXPECT_EQ(second.next().value("error", ""), "invalid VM: another ombrel-vm is running this VM");
    EXPECT_EQ(second.exit_code(), 1);

    ::kill(runner.pid(), SIGTERM);
    EXPECT_EQ(runner.states(1), (std::vector<std::string>{"saved"}));
    EXPECT_EQ(runner.last().value("file", ""), "state.vzvmsave");
    EXPECT_EQ(runner.exit_code(), 0);
  }
  EXPECT_TRUE(fs::exists(vm / "state.vzvmsave"));
  EXPECT_FALSE(fs::exists(vm / "state.vzvmsave.tmp"));
  {
    Runner runner(start());
    // "resumed" stands where "booting" stood in the first run.
    EXPECT_EQ(runner.states(4),
              (std::vector<std::string>{"control", "relay", "resumed", "running"}));
    // A saved memory fits only the disk as it was at that moment. Once the guest runs on and
    // writes, resuming from the same file again would pair old memory with a newer disk.
    EXPECT_FALSE(fs::exists(vm / "state.vzvmsave"));
    EXPECT_EQ(command(control, " save "), "ok\n");
    EXPECT_EQ(runner.states(1), (std::vector<std::string>{"saved"}));
    EXPECT_EQ(runner.exit_code(), 0);
  }
}

// The lease record is of one run: the one an earlier boot left would be reported at once, before
// the new boot's guest answers, naming whatever address that run had.
TEST_F(VmFolder, ALeaseLeftByAnEarlierRunIsNotReportedForANewBoot) {
  // The record has the hostname and MAC of this VM's config, so a lookup by either would accept
  // it.
  test::write_file(vm / "dhcpd_leases",
                   lease_record("ovm-abcdefgh", "10.9.9.9", "52:54:00:0a:0b:0c", 4'000'000'000));
  Runner runner(start());
  EXPECT_EQ(runner.states(4), (std::vector<std::string>{"control", "relay", "booting", "running"}));
  EXPECT_EQ(runner.last(), (Json{{"state", "running"}, {"ip", "192.168.64.15"}}));
}

TEST_F(VmFolder, UnrestorableStateIsKeptAsideAndTheRunnerStartsAgain) {
  test::write_file(vm / "state.vzvmsave", "not a state");
  Runner runner(start());
  // The same process reports control and relay twice: after the warning it starts over from the
  // beginning and then boots.
  EXPECT_EQ(runner.states(3), (std::vector<std::string>{"control", "relay", "warning"}));
  std::string detail = runner.last().value("detail", "");
  EXPECT_TRUE(detail.starts_with("couldn't resume the saved memory (")) << detail;
  // "kept as " is 8 characters long, so the rest of the text from there is the file name.
  auto kept = detail.substr(detail.find("kept as ") + 8);
  EXPECT_TRUE(kept.starts_with("state.vzvmsave.failed-")) << kept;
  EXPECT_TRUE(fs::exists(vm / kept));
  EXPECT_EQ(runner.states(4), (std::vector<std::string>{"control", "relay", "booting", "running"}));
  EXPECT_FALSE(fs::exists(vm / "state.vzvmsave"));
}

TEST_F(VmFolder, RelayCarriesLargeTransfersHalfClosesAndSessionsOutliveClients) {
  Runner runner(start());
  ASSERT_EQ(runner.states(4), (std::vector<std::string>{"control", "relay", "booting", "running"}));
  std::string payload;
  // Fixed bytes that aren't text: i = 0 gives 0, i = 1 gives 989, cut to 221. NULs and high bytes
  // thus cross the relay too. The product wraps for large i, which is defined for unsigned.
  for (unsigned i = 0; i < 1u << 20; ++i) payload += static_cast<char>((i * 7919u) >> 3);
  test::write_file(tmp / "payload", payload);
  std::string digest = shell("sha256sum < " + (tmp / "payload").string() + " | cut -d' ' -f1");
  // In: the end of ssh's input reaches cat only as a half-close through the relay.
  EXPECT_EQ(ssh("cat > /tmp/in; sha256sum < /tmp/in | cut -d\" \" -f1", payload), digest);
  // Out: a MiB back.
  EXPECT_EQ(
      shell("timeout 20 ssh -F /dev/null -i " + key.string() +
            " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
            " -o LogLevel=ERROR -o ProxyCommand='nc -U " +
            relay.string() + "' guest@ovm 'cat /tmp/in' < /dev/null | sha256sum | cut -d' ' -f1"),
      digest);
  // A dtach session made over one connection is there for the next.
  ssh("dtach -n /tmp/ot-s.sock sleep 600");
  // The && chain prints alive only if the socket exists and a process named exactly sleep still
  // runs; otherwise the output is empty.
  EXPECT_EQ(ssh("test -S /tmp/ot-s.sock && pgrep -x sleep > /dev/null && echo alive"), "alive\n");
  // The guest's /tmp is its own.
  EXPECT_FALSE(fs::exists("/tmp/ot-s.sock"));
}

TEST_F(VmFolder, GuestPowerOffAndStopEndTheRunner) {
  {
    Runner runner(start());
    ASSERT_EQ(runner.states(4).size(), 4u);
    // The result is ignored, since the connection may drop while the guest goes down.
    ssh("poweroff");
    EXPECT_EQ(runner.states(1), (std::vector<std::string>{"stopped"}));
    EXPECT_EQ(runner.exit_code(), 0);
  }
  {
    // Starting again on the same folder also shows that the first runner gave up its lock.
    Runner runner(start());
    ASSERT_EQ(runner.states(4).size(), 4u);
    EXPECT_EQ(command(control, "stop"), "ok\n");
    EXPECT_EQ(runner.states(1), (std::vector<std::string>{"stopped"}));
    EXPECT_EQ(runner.exit_code(), 0);
  }
}

TEST_F(VmFolder, KilledRunnerLeavesNoGuestProcess) {
  Runner runner(start());
  ASSERT_EQ(runner.states(4).size(), 4u);
  ssh("dtach -n /tmp/x.sock sleep 600");
  // Bracketed so the pattern doesn't match the shell that runs pgrep.
  auto marker = "[o]mbrel-vm-guest-init " + vm.string();
  // Shows that the pattern finds a live guest, or the empty result at the end would prove nothing.
  // The folder's path in it leaves out guests of other tests.
  ASSERT_NE(shell("pgrep -f '" + marker + "'"), "");
  ::kill(runner.pid(), SIGKILL);
  EXPECT_NE(runner.exit_code(), -1);
  std::string left = "?";
  // The guest's processes end some time after the runner, so this polls up to 100 times with 50 ms
  // between. The "?" above makes the first round run.
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    left = shell("pgrep -f '" + marker + "'");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, "");
}

TEST_F(VmFolder, CheckpointFailsWhereBlocksCannotBeShared) {
  Runner runner(start());
  ASSERT_EQ(runner.states(4).size(), 4u);
  if (shell("stat -f -c %T " + vm.string()) == "xfs\n") GTEST_SKIP() << "clones work here";
  // Characters outside the permitted set are dropped from the name: "nightly build!" becomes
  // nightlybuild.
  EXPECT_EQ(command(control, "checkpoint nightly build!"), "error\n");
  EXPECT_EQ(runner.states(1), (std::vector<std::string>{"error"}));
  EXPECT_TRUE(runner.last().value("error", "").starts_with("disk clone failed: "));
  // A checkpoint is both files or neither: the memory saved before the clone failed must not stay
  // behind.
  EXPECT_FALSE(fs::exists(vm / "checkpoints" / "nightlybuild.vzvmsave"));
  EXPECT_FALSE(fs::exists(vm / "checkpoints" / "nightlybuild.disk"));
  EXPECT_EQ(command(control, "status"), "{\"state\":\"running\",\"ip\":\"192.168.64.15\"}\n");
}

// A VM folder on a loop-mounted XFS image, where the disk clone of a checkpoint works.
TEST_F(VmFolder, CheckpointOnXfsKeepsStateAndDiskClone) {
  auto image = tmp / "xfs.img";
  auto mount_point = tmp / "xfs";
  fs::create_directories(mount_point);
  // truncate makes a sparse file, so the 320 MB take up space only where the file system writes.
  shell("truncate -s 320M " + image.string() + " && mkfs.xfs -q " + image.string());
  if (::system(("mount -o loop " + image.string() + " " + mount_point.string() + " 2>/dev/null")
                   .c_str()) != 0) {
    GTEST_SKIP() << "no loop mount here";
  }
  // Declared after the mount and before the Runner's scope, so it unmounts once the runner is gone
  // and before tmp is destroyed, also when an ASSERT returns early. MNT_DETACH works even if
  // something still holds the mount.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  make_vm(mount_point);
  {
    Runner runner(start());
    ASSERT_EQ(runner.states(4).size(), 4u);
    // Dots and slashes are dropped, which leaves "x" and keeps the files inside the checkpoints
    // folder.
    EXPECT_EQ(command(control, "checkpoint ../../x"), "ok\n");
    EXPECT_EQ(runner.states(1), (std::vector<std::string>{"checkpoint"}));
    EXPECT_EQ(runner.last().value("file", ""), "x.vzvmsave");
    EXPECT_TRUE(fs::exists(vm / "checkpoints" / "x.vzvmsave"));
    EXPECT_EQ(test::read_file(vm / "checkpoints" / "x.disk"), std::string(4096, 'd'));
    // Nothing of "!!!" is left, so the files have just their endings as names.
    EXPECT_EQ(command(control, "checkpoint !!!"), "ok\n");
    EXPECT_TRUE(fs::exists(vm / "checkpoints" / ".vzvmsave"));
    EXPECT_TRUE(fs::exists(vm / "checkpoints" / ".disk"));
    EXPECT_EQ(command(control, "status"), "{\"state\":\"running\",\"ip\":\"192.168.64.15\"}\n");
    ::kill(runner.pid(), SIGTERM);
    // Two events are due: the one of the second checkpoint, not read above, and the one of the
    // save on SIGTERM.
    runner.states(2);
    EXPECT_EQ(runner.exit_code(), 0);
  }
}

}  // namespace
}  // namespace ot::vmrunner
