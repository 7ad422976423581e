// The VM bookkeeping on real folders: spec.json's text, the id rule, checkpoint listing with set
// times, allocated sizes, status records and files, and runner children that are real processes.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/windowless_app.hpp"
#include "vm/vm_spec.hpp"
#include "vm/vms.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ot::test::read_file;
using ot::test::TempDir;
using ot::test::write_file;

// Also records the defaults for a spec that gives only an id: 4 CPUs, 4 GB, no shares and the
// network on. Key order and indentation count, since the text is compared byte for byte.
constexpr const char* kOnlyId = R"({
  "id": "abcd-1234",
  "cpus": 4,
  "memoryGB": 4,
  "shares": [],
  "network": true
})";

constexpr const char* kFull = R"({
  "id": "0f0e0d0c-1111-4222-8333-444455556666",
  "cpus": 0,
  "memoryGB": 64,
  "shares": [
    {
      "path": "/home/me/my project",
      "rw": false
    },
    {
      "path": "/srv/été",
      "rw": true
    }
  ],
  "network": false
})";

TEST(VmSpecText, WrittenInItsFixedShapeAndReadBackUnchanged) {
  // The keys kind and name aren't part of the spec: reading accepts them and writing leaves them
  // out.
  auto only_id = ot::vm::read_vm_spec(R"({"id": "abcd-1234", "kind": "vm", "name": "x"})");
  ASSERT_TRUE(only_id) << only_id.error();
  EXPECT_EQ(ot::vm::write_vm_spec(*only_id), kOnlyId);

  // What was asked for is stored as asked: clamping belongs to the machine's configuration.
  ot::vm::VmSpec full{"0f0e0d0c-1111-4222-8333-444455556666", 0, 64, {}, false};
  full.shares = {{"/home/me/my project", false}, {"/srv/\u00e9t\u00e9", true}};
  const std::string text = ot::vm::write_vm_spec(full);
  EXPECT_EQ(text, kFull);
  // Reading and writing again must give the same bytes, so a stored file doesn't change just by
  // passing through the program.
  for (const char* stored : {kOnlyId, kFull}) {
    auto again = ot::vm::read_vm_spec(stored);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(ot::vm::write_vm_spec(*again), stored);
  }
}

TEST(VmSpecText, RefusalsNameTheKeyOrThePlace) {
  // JSON parsers commonly keep just one of two equal keys without a word, so repeats of a key the
  // spec reads are refused, in a share as well as at the top. A negative count is refused too, not
  // wrapped to a huge unsigned number.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"id": "abcd-1234", "id": "abcd-5678"})", "duplicate field `id`"},
      {R"({"id": "abcd-1234", "shares": [{"path": "/a", "rw": true, "rw": false}]})",
       "duplicate field `rw`"},
      {R"({"id": "abcd-1234", "cpus": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id": "abcd-1234", "shares": [{"rw": true}]})", "missing field `path`"},
  };
  for (const auto& [text, reason] : refused) {
    // Comparing with std::unexpected also fails if the text was accepted, so no separate check is
    // needed.
    EXPECT_EQ(ot::vm::read_vm_spec(text), std::unexpected(std::string(reason))) << text;
  }
  // Repeats the spec doesn't read are left alone, as unknown keys are.
  EXPECT_TRUE(ot::vm::read_vm_spec(R"({"id": "abcd-1234", "x": {"id": 1, "id": 2}, "x": 3})"));
  auto broken = ot::vm::read_vm_spec("{\n  \"id\": \"abcd-1234\",\n}");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("line 3"), std::string::npos) << broken.error();
}

TEST(VmIds, TheRuleAndTheNamesBuiltFromIt) {
  // An id has 8 to 40 ASCII letters, digits or dashes. The lengths sit on both edges: "abcd-123"
  // has 8 and passes, "abcd-12" has 7 and fails, and 40 passes where 41 fails.
  for (const std::string& good :
       {std::string("abcd-123"), std::string("0f0e0d0c-1111-4222-8333-444455556666"),
        std::string(40, 'A')}) {
    EXPECT_EQ(ot::vm::valid_vm_id(good), good);
  }
  // The slash matters most here, because ids become folder and socket file names and a slash would
  // point to another folder.
  for (const std::string& bad :
       {std::string("abcd-12"), std::string(41, 'a'), std::string(), std::string("abcd 1234"),
        std::string("abcd_1234"), std::string("abcd/1234"), std::string("abcd\u00e91234")}) {
    EXPECT_FALSE(ot::vm::valid_vm_id(bad)) << bad;
  }
  // The prefix is the first eight characters; a shorter id comes back whole.
  EXPECT_EQ(ot::vm::vm_id_prefix("0f0e0d0c-1111"), "0f0e0d0c");
  EXPECT_EQ(ot::vm::vm_id_prefix("abc"), "abc");
  EXPECT_EQ(ot::vm::vm_id_of_dir("/r/vms/abcd-1234"), "abcd-1234");
  // A folder name on disk can hold bytes that aren't UTF-8. They turn into U+FFFD, which JSON can
  // carry, instead of raising an error.
  EXPECT_EQ(ot::vm::vm_id_of_dir("/r/vms/ab\xff"), "ab\uFFFD");
  EXPECT_EQ(ot::vm::vm_dir("/r", "abcd-1234"), "/r/vms/abcd-1234");
}

// The sockets stay out of the shared temporary folder, where anyone knowing a VM's id could
// take their names first.
TEST(VmIds, SocketsLiveInTheRuntimeFolderElseTheDataFolder) {
  ot::test::put_env("OT_DATA_DIR", "/data/here");
  // Only an absolute runtime folder is used. Unset, empty and relative values all fall back to the
  // run folder under the data folder.
  const struct {
    std::optional<std::string> runtime;
    std::string folder;
  } cases[] = {{"/run/me", "/run/me/ombrel-vm"},
               {std::nullopt, "/data/here/run"},
               {"", "/data/here/run"},
               {"relative/run", "/data/here/run"}};
  for (const auto& c : cases) {
    ot::test::put_env("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(ot::vm::vm_control_socket_path("abcd-1234"), c.folder + "/ovm-abcd-1234.sock");
    EXPECT_EQ(ot::vm::vm_relay_socket_path("abcd-1234"), c.folder + "/ovs-abcd-1234.sock");
  }
  // The environment belongs to the whole process, so these values are cleared before another test
  // can see them.
  ot::test::put_env("XDG_RUNTIME_DIR", std::nullopt);
  ot::test::put_env("OT_DATA_DIR", std::nullopt);
}

// Sets a file's modification time in Unix seconds. A missing file is written first, because
// writing afterwards would reset the time, and symlink_status makes a dangling link count as
// present.
void touch_at(const fs::path& path, std::int64_t seconds) {
  if (!fs::exists(fs::symlink_status(path))) write_file(path, "x");
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

TEST(VmCheckpoints, CompletePairsNewestFirstUnknownTimesLast) {
  TempDir root;
  const fs::path folder = root / "vms/abcd-1234/checkpoints";
  fs::create_directories(folder);
  // The empty name makes files called just .vzvmsave and .disk, which still form a pair and count
  // as a checkpoint with an empty name.
  for (const char* name : {"old", "new", "same-a", "same-b", "", "before-1970"}) {
    touch_at(folder / (std::string(name) + ".vzvmsave"), 1'700'000'000);
    write_file(folder / (std::string(name) + ".disk"), "d");
  }
  // The loop gave every pair the same time. These three calls move old, new and before-1970 away
  // from it, leaving same-a, same-b and the empty name tied.
  touch_at(folder / "old.vzvmsave", 1'600'000'000);
  touch_at(folder / "new.vzvmsave", 1'800'000'000);
  touch_at(folder / "before-1970.vzvmsave", -100);
  // Neither this file nor the .tmp below may be listed: one has no disk, the other doesn't end in
  // .vzvmsave. That leaves the six pairs.
  write_file(folder / "lonely.vzvmsave", "no disk beside it");
  write_file(folder / "new.vzvmsave.tmp", "being written");

  const auto list = ot::vm::vm_checkpoints_of(root.path(), "abcd-1234");
  ASSERT_EQ(list.size(), 6u);
  // Times are reported in milliseconds, so 1,800,000,000 seconds becomes 1,800,000,000,000.
  EXPECT_EQ(list[0], (ot::vm::Checkpoint{"new", 1'800'000'000'000}));
  // The three with one time keep the order the folder lists them in.
  std::vector<std::string> listed;
  // Directory order is unspecified, so the expected order of the tied three is read from the
  // folder itself. It matches only if the checkpoint sort keeps equal entries in the order they
  // were found.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    for (const char* name : {"same-a.vzvmsave", "same-b.vzvmsave", ".vzvmsave"}) {
      // The suffix .vzvmsave is 9 characters long, so a file with no other name gives an empty
      // string.
      if (file == name) listed.push_back(file.substr(0, file.size() - 9));
    }
  }
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[1 + i], (ot::vm::Checkpoint{listed[i], 1'700'000'000'000}));
  }
  EXPECT_EQ(list[4], (ot::vm::Checkpoint{"old", 1'600'000'000'000}));
  // A time of 100 seconds before 1970 is treated as unknown: it sorts after every known time and
  // becomes null in the JSON.
  EXPECT_EQ(list[5], (ot::vm::Checkpoint{"before-1970", std::nullopt}));
  EXPECT_EQ(ot::vm::checkpoints_json({list[0], list[5]}),
            json::parse(R"([{"name": "new", "when": 1800000000000},
                            {"name": "before-1970", "when": null}])"));
  EXPECT_TRUE(ot::vm::vm_checkpoints_of(root.path(), "none-here").empty());
}

TEST(VmDiskUsage, CountsAllocatedBlocksAndNeverFollowsALink) {
  TempDir root;
  const fs::path folder = root / "vm";
  fs::create_directories(folder / "inner");
  { std::ofstream sparse(folder / "sparse.img", std::ios::binary); }
  // Growing an empty file this way gives it a length of 1 GiB with almost no blocks behind it, so
  // a sum of file lengths would be far too large.
  fs::resize_file(folder / "sparse.img", 1ull << 30);
  write_file(folder / "inner/data", std::string(256 * 1024, 'x'));
  write_file(root / "big-elsewhere", std::string(4 << 20, 'y'));
  fs::create_symlink(root / "big-elsewhere", folder / "link");

  const std::uint64_t total = ot::vm::disk_usage(folder);
  // The lower bound is the 256 KiB of real data. The upper bound of 1 MiB leaves room for the
  // folders' own blocks but not for the hole or the linked 4 MiB.
  EXPECT_GE(total, 256u * 1024);
  EXPECT_LT(total, 1u << 20) << "a 1 GiB hole or the linked 4 MiB were counted";
  // A single file or link can be measured as well as a folder. A link counts as itself, and a
  // missing path as zero.
  EXPECT_LT(ot::vm::disk_usage(folder / "sparse.img"), 64u * 1024);
  EXPECT_LT(ot::vm::disk_usage(folder / "link"), 64u * 1024);
  EXPECT_EQ(ot::vm::disk_usage(root / "missing"), 0u);
}

// The order of the members matters: vms is built from app and root, so they have to come first,
// and they are destroyed after it.
struct VmsFixture : ::testing::Test {
  TempDir root;
  ot::test::WindowlessApp app;
  ot::vm::Vms vms{&app, root.path()};
};

TEST_F(VmsFixture, StatusesAreStampedWrittenKeptAndSent) {
  EXPECT_EQ(vms.vm_status_of("abcd-1234"), json::parse(R"({"id":"abcd-1234","state":"stopped"})"));
  EXPECT_FALSE(vms.knows_vm("abcd-1234")) << "asking stores nothing";

  fs::create_directories(root / "vms/abcd-1234");
  // The record carries a different id on purpose. The id given as the argument replaces it in
  // memory, in the file and in the event.
  vms.set_vm_status("abcd-1234", json{{"id", "other-id-1"}, {"state", "booting"}});
  const json expected{{"id", "abcd-1234"}, {"state", "booting"}};
  EXPECT_EQ(read_file(root / "vms/abcd-1234/status.json"), expected.dump());
  EXPECT_EQ(vms.vm_status_of("abcd-1234"), expected);
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0], (std::pair<std::string, json>{"vm-state", expected}));

  // A shorter record replaces a longer file whole.
  vms.set_vm_status("abcd-1234", json{{"state", "error"}, {"error", "e"}});
  EXPECT_EQ(json::parse(read_file(root / "vms/abcd-1234/status.json")),
            json::parse(R"({"id":"abcd-1234","state":"error","error":"e"})"));

  // No folder: the file can't be written, the record and the event still happen.
  vms.set_vm_status("gone-5678", json{{"state", "stopped"}});
  EXPECT_FALSE(fs::exists(root / "vms/gone-5678"));
  EXPECT_EQ(vms.vm_status_of("gone-5678")["state"], "stopped");
  // One event for each of the three calls, including the one whose file couldn't be written.
  EXPECT_EQ(app.emitted().size(), 3u);
  EXPECT_TRUE(vms.knows_vm("gone-5678"));
  EXPECT_TRUE(vms.knows_vm("abcd-1234"));
  vms.forget_vm_status("gone-5678");
  EXPECT_FALSE(vms.knows_vm("gone-5678"));
}

TEST_F(VmsFixture, KnowsVmIgnoresLetterCaseOverRunnersStartsAndStatuses) {
  // A start is claimed by the first call and refused to others until end_starting releases it.
  // While it is claimed the VM counts as known, under any letter case.
  EXPECT_TRUE(vms.begin_starting("ABCD-1234"));
  EXPECT_FALSE(vms.begin_starting("ABCD-1234")) << "one start at a time";
  EXPECT_TRUE(vms.knows_vm("abcd-1234"));
  vms.end_starting("ABCD-1234");
  EXPECT_FALSE(vms.knows_vm("abcd-1234"));
  // The number is never used as a process here; registering a runner is enough to make its VM
  // known.
  vms.register_runner("Runner-0001", 999999);
  EXPECT_TRUE(vms.knows_vm("runner-0001"));
  vms.forget_runner("Runner-0001", 999999);
  EXPECT_TRUE(vms.begin_suspending("abcd-1234"));
  EXPECT_TRUE(vms.is_suspending("abcd-1234"));
  EXPECT_FALSE(vms.knows_vm("abcd-1234")) << "suspending alone isn't knowing";
  vms.end_suspending("abcd-1234");
  EXPECT_FALSE(vms.is_suspending("abcd-1234"));
}

// Returns the child's pid to the parent. If exec fails, the child leaves through _exit, so the
// copied test process doesn't run exit handlers or flush output a second time.
pid_t start_child(const char* script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST_F(VmsFixture, RunnerChildrenAreRegisteredPolledAndKilled) {
  EXPECT_TRUE(vms.vm_runners_exited()) << "none registered";
  // With exec the shell turns into sleep, so the registered pid is the sleeping process itself and
  // killing it leaves no grandchild behind.
  const pid_t sleeper = start_child("exec sleep 60");
  const pid_t quick = start_child("exit 0");
  vms.register_runner("sleep-0001", sleeper);
  vms.register_runner("quick-0001", quick);
  // The ids come back sorted: quick-0001 was registered second but is listed first.
  EXPECT_EQ(vms.vm_runner_ids(), (std::vector<std::string>{"quick-0001", "sleep-0001"}));
  EXPECT_FALSE(vms.vm_runners_exited());

  // A newer runner under the same id isn't dropped by the old one's owner.
  vms.forget_runner("sleep-0001", sleeper + 100000);
  EXPECT_TRUE(vms.vm_runner_alive("sleep-0001"));

  vms.kill_vm_runner("sleep-0001");
  EXPECT_FALSE(vms.vm_runner_alive("sleep-0001"));
  // A child that was killed but not waited for would still be a zombie, and waitpid would return
  // its pid. The -1 means that kill_vm_runner has already collected it.
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), -1) << "already reaped";
  vms.kill_vm_runner("sleep-0001");  // nothing registered: nothing happens

  // An ended child stays registered until its owner lets go of it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The quick child may need a moment to end, so this polls for up to 10 seconds instead of
  // relying on one fixed sleep.
  while (!vms.vm_runners_exited() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(vms.vm_runners_exited());
  // Alive here means registered: the answer stays true for a process that has ended until
  // forget_runner is called with its id and pid.
  EXPECT_TRUE(vms.vm_runner_alive("quick-0001"));
  vms.forget_runner("quick-0001", quick);
  EXPECT_FALSE(vms.vm_runner_alive("quick-0001"));
}

TEST(VmRoot, TheOverrideOrTheDataFolder) {
  ot::test::put_env("OT_VM_ROOT", "/somewhere/vm-root");
  EXPECT_EQ(ot::vm::default_vm_root(), "/somewhere/vm-root");
  // With the override gone, the data folder itself is the root, with nothing added to it.
  ot::test::put_env("OT_VM_ROOT", std::nullopt);
  ot::test::put_env("OT_DATA_DIR", "/data/here");
  EXPECT_EQ(ot::vm::default_vm_root(), "/data/here");
}

}  // namespace
