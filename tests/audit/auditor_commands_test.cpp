// The auditor's commands through the real command table and dispatcher in test runs: the dry
// run's record of what would have reached the system, the terms gate on enable, and the precise
// collector's self-test with a real shell on a PTY and the real helper program (its fixture,
// then its replay through a private daemon), down to the daemon being reaped when it ends.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "audit/audit_helper.hpp"
#include "audit/audit_store.hpp"
#include "audit_helper/as_user.hpp"
#include "platform/unix_socket.hpp"
#include "terminals/terminal_fixture.hpp"

namespace ot::audit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr unsigned kOtherUid = 4321;

class AuditorCommands : public test::TerminalFixture {
 protected:
  void SetUp() override {
    TerminalFixture::SetUp();
    cache_sm_status(SmStatus::Unknown);
    fs::create_directories(tmp_ / "programs");
    fs::create_directories(tmp_ / "tmp");
    test::put_env("TMPDIR", (tmp_ / "tmp").string());
    use_shell("/bin/bash");
    settings_ = app_.state().get<settings::Settings>();
    auto opened = open_audit_db(":memory:", 0);
    ASSERT_TRUE(opened);
    audit_ = std::make_shared<Audit>(":memory:", std::move(opened->db),
                                     std::string(kDefaultHelperSocket));
    app_.state().manage(audit_);
    Auditor::Options options;
    options.registrar = std::make_shared<platform::DryRunRegistrar>();
    options.program_folder = tmp_ / "programs";
    auditor_ = std::make_shared<Auditor>(std::move(options));
    app_.state().manage(auditor_);
  }

  void describe_daemon() {
    test::write_file(tmp_ / "programs/com.vantrel.ombrelterminal.auditor.service", "[Unit]\n");
  }
  // A copy, not a link into the build tree: the self-test runs the helper as another user, who
  // may not be let into the folder the build sits in (a home folder of 0700, say).
  void build_helper() { fs::copy_file(OT_HELPER_BIN, tmp_ / "programs/ombrel-audit-helper"); }

  test::TempDir tmp_;
  std::shared_ptr<settings::Settings> settings_;
  std::shared_ptr<Audit> audit_;
  std::shared_ptr<Auditor> auditor_;
};

TEST_F(AuditorCommands, DryRunRecordsWhatWouldReachTheSystem) {
  test::put_env("OT_SM_DRY_RUN", "1");
  test::put_env("OT_SM_FAKE_STATUS", "not_registered");
  describe_daemon();

  terms::set_terms_accepted(false);
  EXPECT_EQ(call("audit_helper_enable", json::object()),
            std::unexpected(std::string(
                "Ombrel Terminal hasn't been set up yet. Open it and agree to the terms first.")));
  EXPECT_EQ(settings::settings_get(*settings_, "audit_collector"), std::nullopt);
  terms::set_terms_accepted(true);

  auto on = call("audit_helper_enable", json::object());
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ((*on)["choice"], "helper");
  EXPECT_EQ((*on)["state"], "starting") << "registered just now";
  EXPECT_EQ((*on)["sm"], "not_registered");
  EXPECT_EQ(call("audit_collector", json::object()), on);

  // Already enabled or awaiting approval: nothing more to register.
  for (const char* status : {"enabled", "requires_approval"}) {
    test::put_env("OT_SM_FAKE_STATUS", status);
    ASSERT_TRUE(call("audit_helper_enable", json::object()));
  }
  // Off, while registered: unregistered; while not registered: left alone.
  ASSERT_TRUE(call("audit_helper_disable", json::object()));
  test::put_env("OT_SM_FAKE_STATUS", "not_registered");
  auto off = call("audit_helper_disable", json::object());
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["state"], "off");
  EXPECT_EQ(call("audit_helper_approve", json::object()), json(nullptr));
  EXPECT_EQ(call("audit_helper_fda", json::object()), json(nullptr));
  EXPECT_EQ(auditor_->sm_calls(),
            (std::vector<std::string>{"register", "unregister", "open_login_items", "open_fda"}));

  // A word outside the four reads as unknown and is not kept.
  test::put_env("OT_SM_FAKE_STATUS", "bogus");
  auto unknown = call("audit_helper_disable", json::object());
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["sm"], "unknown");
  EXPECT_EQ(cached_sm_status(), std::nullopt);
  test::put_env("OT_SM_FAKE_STATUS", std::nullopt);
  EXPECT_EQ((*call("audit_collector", json::object()))["sm"], "not_found");
}

TEST_F(AuditorCommands, WithoutADescriptionFileNothingIsRegistered) {
  test::put_env("OT_SM_FAKE_STATUS", "not_registered");
  auto on = call("audit_helper_enable", json::object());
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["state"], "unavailable");
  EXPECT_EQ((*on)["plist_bundled"], false);
  EXPECT_EQ((*on)["bundled"], false);
  test::put_env("OT_SM_FAKE_STATUS", "enabled");
  ASSERT_TRUE(call("audit_helper_disable", json::object()));
  EXPECT_EQ(auditor_->sm_calls(), std::vector<std::string>{});
}

TEST_F(AuditorCommands, SelfTestRefusals) {
  test::put_env("OT_SM_DRY_RUN", "1");
  EXPECT_EQ(call("audit_smoke_precise", json::object()),
            std::unexpected(std::string("invalid args `ptyId` for command `audit_smoke_precise`: "
                                        "command audit_smoke_precise missing required key ptyId")));
  EXPECT_EQ(call("audit_smoke_precise", {{"ptyId", 1}}),
            std::unexpected(std::string("smoke only")));
  test::put_env("OT_SMOKE", "");
  EXPECT_EQ(call("audit_smoke_precise", {{"ptyId", 1}}),
            std::unexpected(std::string("no such pane")));
  const auto id = spawn("t");
  EXPECT_EQ(call("audit_smoke_precise", {{"ptyId", id}}),
            std::unexpected(std::string("helper binary not built")));
  EXPECT_EQ(*audit_->helper_socket()->lock(), kDefaultHelperSocket);
  EXPECT_EQ(settings::settings_get(*settings_, "audit_collector"), std::nullopt);
  fs::path tmp = tmp_ / "tmp";
  EXPECT_TRUE(fs::is_empty(tmp)) << "nothing made before the checks pass";
}

// The pids of this process's children whose command line holds `word`.
std::vector<pid_t> children_with(const std::string& word) {
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) {
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
      std::stringstream text;
      text << cmd.rdbuf();
      if (text.str().find(word) != std::string::npos) found.push_back(pid);
    }
  }
  return found;
}

mode_t lstat_mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(AuditorCommands, SelfTestReplaysTheFixtureThroughAPrivateReapedDaemon) {
  test::put_env("OT_SMOKE", "");
  build_helper();
  // Answers 0, or the number of the check that failed; run as a plain user, since the helper
  // serves no one as root.
  auto scenario = [&]() -> int {
    const auto id = spawn("t");
    if (id == 0) return 1;
    std::uint32_t shell = 0;
    for (const auto& child : terminals::ptys_children(*ptys_)) {
      if (child.id == id) shell = child.pid;
    }
    auto reply = call("audit_smoke_precise", {{"ptyId", id}});
    if (!reply) return 2;
    if (!(*reply)["pid"].is_number_unsigned() || (*reply)["shell"] != shell) return 3;
    if ((*reply)["dry_run"] != false || (*reply)["sm_calls"] != json::array()) return 4;

    // The private folder: fresh, random, 0700; the replay file 0600 and not empty.
    const fs::path socket = *audit_->helper_socket()->lock();
    const fs::path folder = socket.parent_path();
    if (socket.filename() != "h.sock" || folder.parent_path() != tmp_ / "tmp") return 5;
    if (!folder.filename().string().starts_with("ot-smoke-helper-")) return 6;
    if (folder.filename() == "ot-smoke-helper-" + std::to_string(::getpid())) return 7;
    if (lstat_mode(folder) != (S_IFDIR | 0700)) return 8;
    if (lstat_mode(folder / "replay.jsonl") != (S_IFREG | 0600)) return 9;
    if (fs::file_size(folder / "replay.jsonl") == 0) return 10;
    if (settings::settings_get_str(*settings_, "audit_collector") != "helper") return 11;

    // The daemon replays for its first client, lingers 8 s and ends; then it is gone, not a
    // zombie left for this process to reap.
    const auto daemons = children_with("--replay");
    if (daemons.size() != 1) return 12;
    // The command gives the daemon a moment to bind, which a loaded machine can outlast.
    auto client = platform::connect_unix_socket(socket, 5000ms);
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         !client && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      client = platform::connect_unix_socket(socket, 5000ms);
    }
    if (!client) return 13;
    const timeval bound{20, 0};
    ::setsockopt(client->get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string stream;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(client->get(), buffer, sizeof buffer);
      if (n <= 0) break;
      stream.append(buffer, static_cast<std::size_t>(n));
    }
    if (stream.find("\"replay\"") == std::string::npos) return 14;
    if (stream.find("\"fork\"") == std::string::npos) return 15;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (fs::exists("/proc/" + std::to_string(daemons[0])) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    if (fs::exists("/proc/" + std::to_string(daemons[0]))) return 16;
    return 0;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(scenario(), 0);
    return;
  }
  for (const fs::path& p : {home_.path(), tmp_.path(), tmp_ / "tmp"}) {
    ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
  }
  EXPECT_EQ(test::as_user(kOtherUid, scenario), 0);
}

}  // namespace
}  // namespace ot::audit
