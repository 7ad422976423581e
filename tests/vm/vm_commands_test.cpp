// The page's VM commands through the command table, over VM folders on disk, the open session
// and Recent.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "ipc/dispatch.hpp"
#include "platform/vm_machine_sockets.hpp"
#include "session/history_fixture.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"
#include "vm/vms.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ot::test::pane;
using ot::test::tab;
using ot::test::write_file;

constexpr const char* kA = "aaaaaaaa-0001";
constexpr const char* kB = "bbbbbbbb-0002";
constexpr const char* kC = "cccccccc-0003";

json vm_sandbox(const std::string& id) {
  return json{{"kind", "vm"}, {"id", id}};
}

// The file clock's epoch need not be the Unix one, so the seconds go through from_sys instead of
// being used as a raw count.
void set_time(const fs::path& path, std::int64_t seconds) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// The fixture and the app share one Vms: the commands find it through the app's state, while a
// test can register runners or set a status on it directly.
struct VmCommands : ot::test::HistoryFixture {
  std::shared_ptr<ot::vm::Vms> vms = std::make_shared<ot::vm::Vms>(&app, tmp.path());

  VmCommands() {
    app.state().manage(vms);
    // Both variables point into the temporary folder before vm_socket_folder() is asked for its
    // path, so the sockets land there and not in the user's real runtime folder.
    ot::test::put_env("TMPDIR", tmp.path().string());
    ot::test::put_env("XDG_RUNTIME_DIR", tmp.path().string());
    EXPECT_TRUE(ot::platform::make_vm_socket_folder(ot::platform::vm_socket_folder()));
  }

  // A name with no row in the table comes back as an error value, so a misspelt command fails the
  // comparison in the test instead of dereferencing null.
  std::expected<json, std::string> run(const std::string& name, json args = json::object()) {
    const auto* row = ot::ipc::find_command(ot::app::command_table(), name);
    if (row == nullptr) return std::unexpected("no row " + name);
    return ot::test::invoke(app, row->handler, name, std::move(args));
  }

  // A VM folder whose entries all carry one time.
  void make_vm(const std::string& id, std::int64_t seconds, const std::string& spec = "") {
    keep_vm(id);
    const fs::path folder = tmp / ("vms/" + id);
    if (!spec.empty()) write_file(folder / "spec.json", spec);
    // The times are set last because the writes above would move them. Only direct entries are
    // touched, so whatever a test adds later needs its own set_time.
    for (const auto& entry : fs::directory_iterator(folder)) set_time(entry.path(), seconds);
  }
};

TEST_F(VmCommands, ListKeepsRealVmFoldersNewestFirst) {
  // The first call must find no vms folder at all, which has to give an empty list and not an
  // error.
  fs::remove_all(tmp / "vms");
  EXPECT_EQ(run("vm_list"), json::array()) << "no vms folder";

  make_vm(kA, 1'600'000'000, R"({"id": "aaaaaaaa-0001", "cpus": 2})");
  make_vm(kB, 1'700'000'000, "not json");
  make_vm(kC, 1'600'000'000);
  write_file(tmp / ("vms/" + std::string(kB) + "/state.vzvmsave"), "saved");
  // The save file is newer than make_vm's pass over the folder, so without this line its present
  // time could become B's last_used.
  set_time(tmp / ("vms/" + std::string(kB) + "/state.vzvmsave"), 1'700'000'000);
  fs::create_directories(tmp / ("vms/" + std::string(kA) + "/checkpoints"));
  write_file(tmp / ("vms/" + std::string(kA) + "/checkpoints/one.vzvmsave"), "s");
  write_file(tmp / ("vms/" + std::string(kA) + "/checkpoints/one.disk"), "d");
  // Writing the two files changed the folder's own time, so it is put back afterwards. The files
  // inside keep the present time, and A must still sort behind B.
  set_time(tmp / ("vms/" + std::string(kA) + "/checkpoints"), 1'600'000'000);
  // The registered runner is what makes C "running". The same pair is forgotten at the end of the
  // test.
  vms->register_runner(kC, 999999);
  // Left out: no config.json, a name that isn't an id, a link to a VM folder.
  fs::create_directories(tmp / "vms/dddddddd-0004");
  keep_vm("eeee_eeee-0005");
  fs::create_directory_symlink(tmp / ("vms/" + std::string(kA)), tmp / "vms/ffffffff-0006");

  auto list = run("vm_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u) << list->dump();
  EXPECT_EQ((*list)[0]["id"], kB);
  EXPECT_EQ((*list)[0]["state"], "saved");
  EXPECT_EQ((*list)[0]["spec"], json::object()) << "unreadable spec.json";
  // The answer is in milliseconds: 1,700,000,000 seconds on disk become 1,700,000,000,000.
  EXPECT_EQ((*list)[0]["last_used"], 1'700'000'000'000);
  // Equal times keep the folder's own order.
  std::vector<std::string> order;
  // Directory order is unspecified, so the expected order of A and C is read from the folder
  // instead of being assumed.
  for (const auto& entry : fs::directory_iterator(tmp / "vms")) {
    const std::string name = entry.path().filename().string();
    if (name == kA || name == kC) order.push_back(name);
  }
  EXPECT_EQ((*list)[1]["id"], order[0]);
  EXPECT_EQ((*list)[2]["id"], order[1]);
  for (const json& item : *list) {
    if (item["id"] == kA) {
      EXPECT_EQ(item["state"], "stopped");
      // The .vzvmsave and .disk files with the same stem are one checkpoint, not two.
      EXPECT_EQ(item["checkpoints"], 1);
      EXPECT_EQ(item["spec"], json::parse(R"({"id": "aaaaaaaa-0001", "cpus": 2})"));
    }
    if (item["id"] == kC) {
      EXPECT_EQ(item["state"], "running");
    }
    EXPECT_GT(item["bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(item["name"], nullptr);
    EXPECT_EQ(item["open"], false);
  }
  vms->forget_runner(kC, 999999);
}

// A has a name in the open session and in a closed one, B in a closed session and in the last set,
// and C has none. The results show the order of preference: open, closed, last set, then null.
TEST_F(VmCommands, ListNamesFromOpenSessionsThenClosedThenTheLastSet) {
  make_vm(kA, 1'600'000'000);
  make_vm(kB, 1'600'000'000);
  make_vm(kC, 1'600'000'000);
  json open_tab = tab("open-1", pane("p"), vm_sandbox(kA));
  open_tab["name"] = "Open one";
  open_window(1, json::array({open_tab}));
  // Recent remembers other names for A too, and closed sessions beat the last set.
  json last_a = tab("last-a", pane("p"), vm_sandbox(kA));
  json last_b = tab("last-b", pane("p"), vm_sandbox(kB));
  last_b["name"] = "From last set";
  history->replace_last_set(1, {json{{"tabs", json::array({last_a, last_b})}}});
  json closed_b = tab("closed-b", pane("p"), vm_sandbox(kB));
  closed_b["name"] = "Closed B";
  history->record_closed_session(closed_b, "term-1");
  json closed_a = tab("closed-a", pane("p"), vm_sandbox(kA));
  closed_a["name"] = "Closed A";
  history->record_closed_session(closed_a, "term-1");

  auto list = run("vm_list");
  ASSERT_TRUE(list) << list.error();
  // Keyed by id because the three folders have equal times, so their places in the list aren't
  // fixed.
  std::map<std::string, std::pair<json, json>> seen;
  for (const json& item : *list) seen[item["id"]] = {item["name"], item["open"]};
  EXPECT_EQ(seen[kA], (std::pair<json, json>{"Open one", true}));
  EXPECT_EQ(seen[kB], (std::pair<json, json>{"Closed B", false}));
  EXPECT_EQ(seen[kC], (std::pair<json, json>{nullptr, false}));
}

TEST_F(VmCommands, StatusAndCheckpointsAnswerWithoutRefusing) {
  // An unknown id isn't an error: it is reported as stopped, with the id echoed back.
  EXPECT_EQ(run("vm_status", {{"id", "x"}}), json::parse(R"({"id": "x", "state": "stopped"})"));
  EXPECT_EQ(run("vm_checkpoints", {{"id", "not/an id"}}), json::array());
  make_vm(kA, 1'600'000'000);
  const fs::path points = tmp / ("vms/" + std::string(kA) + "/checkpoints");
  fs::create_directories(points);
  write_file(points / "one.vzvmsave", "s");
  write_file(points / "one.disk", "d");
  // Only the save file gets this time while the .disk file keeps the present one, so the expected
  // "when" shows which of the two is read.
  set_time(points / "one.vzvmsave", 1'650'000'000);
  EXPECT_EQ(run("vm_checkpoints", {{"id", kA}}),
            json::parse(R"([{"name": "one", "when": 1650000000000}])"));
  vms->set_vm_status(kA, json{{"state", "running"}, {"ip", "10.0.2.15"}});
  EXPECT_EQ(run("vm_status", {{"id", kA}}),
            json::parse(R"({"id": "aaaaaaaa-0001", "state": "running", "ip": "10.0.2.15"})"));
}

TEST_F(VmCommands, DeleteRemovesTheVmUnlessAskedToSpareAnOpenOne) {
  EXPECT_EQ(run("vm_delete", {{"id", "../../etc"}}), std::unexpected(std::string("bad VM id")));
  make_vm(kA, 1'600'000'000);
  json open_tab = tab("open-1", pane("p"), vm_sandbox(kA));
  open_tab["name"] = "Work VM";
  open_window(1, json::array({open_tab}));
  // With ifUnused set, the open tab blocks the deletion and its name goes into the message. The
  // checks below confirm that the folder stayed and no history event was sent.
  EXPECT_EQ(run("vm_delete", {{"id", kA}, {"ifUnused", true}}),
            std::unexpected(std::string("\u201cWork VM\u201d is open in a session. Close that "
                                        "session first (Keep VM), then delete it here.")));
  EXPECT_TRUE(fs::exists(tmp / ("vms/" + std::string(kA) + "/config.json")));
  EXPECT_EQ(history_events(), 0u);

  // A real child process lets the test see both the kill and the reaping. If exec fails, the child
  // leaves through _exit, so it doesn't run on into the rest of the test.
  const pid_t runner = ::fork();
  if (runner == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  vms->register_runner(kA, runner);
  vms->set_vm_status(kA, json{{"state", "running"}});
  write_file(ot::vm::vm_control_socket_path(kA), "");
  write_file(ot::vm::vm_relay_socket_path(kA), "");
  fs::create_directories(tmp / "vm-tokens");
  write_file(tmp / ("vm-tokens/" + std::string(kA) + "-main.token"), "t");

  EXPECT_EQ(run("vm_delete", {{"id", kA}}), json(nullptr)) << "open, but not asked to spare it";
  EXPECT_FALSE(fs::exists(tmp / ("vms/" + std::string(kA))));
  EXPECT_FALSE(vms->vm_runner_alive(kA));
  // With WNOHANG, 0 would mean the child still runs and its pid would mean it was dead but not yet
  // collected. -1 means there is no such child any more.
  EXPECT_EQ(::waitpid(runner, nullptr, WNOHANG), -1) << "the runner was killed and reaped";
  EXPECT_FALSE(fs::exists(ot::vm::vm_control_socket_path(kA)));
  // Deletion takes the control socket but leaves the relay socket and the token file in place.
  EXPECT_TRUE(fs::exists(ot::vm::vm_relay_socket_path(kA)));
  EXPECT_TRUE(fs::exists(tmp / ("vm-tokens/" + std::string(kA) + "-main.token")));
  EXPECT_EQ(vms->vm_status_of(kA)["state"], "stopped") << "its record went with it";
  // The refused attempt sent nothing, so the single event belongs to the deletion that went
  // through.
  EXPECT_EQ(history_events(), 1u);
}

}  // namespace
