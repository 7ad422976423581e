// The permissions commands as the page calls them, on real settings files, in this process's
// own empty network namespace (loopback only): the start-up check and its show rule, the
// once-per-process flag, dismissing across a changed executable, the open targets and the
// self-test run's fixture facts.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "permissions/build_id.hpp"
#include "permissions/permissions_commands.hpp"
#include "settings/settings.hpp"
#include "support/net_namespace.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace p = ot::permissions;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    OT_NEEDS_OWN_NET_NAMESPACE();
    ot::test::put_env("OT_SMOKE", std::nullopt);
    ot::test::write_file(exe_, "first build");
    settings_ = std::make_shared<ot::settings::Settings>(dir_ / "settings.json");
    app_.state().manage(settings_);
    links_.executable = [this] { return std::optional<fs::path>(exe_); };
    links_.open_login_items = [this](ot::shell::App&) { ++login_items_; };
  }

  std::expected<json, std::string> run(const char* name, json args = json::object()) {
    const std::string command = name;
    auto handler = [this, command](const ot::ipc::Call& call) -> std::expected<json, std::string> {
      if (command == "permissions_startup") return p::permissions_startup(call, links_);
      if (command == "permissions_status") return p::permissions_status(call, links_);
      if (command == "permissions_open") return p::permissions_open(call, links_);
      if (command == "permissions_dismissed") return p::permissions_dismissed(call, links_);
      return p::permissions_dismiss(call, links_);
    };
    auto reply = ot::test::within(std::chrono::seconds(10),
                                  [&] { return ot::test::invoke(app_, handler, command, args); });
    if (!reply) return std::unexpected(std::string("timed out"));
    return *reply;
  }

  json stored() { return json::parse(ot::test::read_file(dir_ / "settings.json")); }

  // A new build: other contents and another modification time.
  void rebuild() {
    ot::test::write_file(exe_, "second build, longer");
    fs::last_write_time(exe_, fs::last_write_time(exe_) + std::chrono::seconds(5));
  }

  ot::test::TempDir dir_;
  fs::path exe_ = dir_ / "ombrel-terminal";
  std::shared_ptr<ot::settings::Settings> settings_;
  ot::test::WindowlessApp app_;
  p::PermissionLinks links_;
  int login_items_ = 0;
};

const json kSandboxOk = {{"id", "sandbox"},
                         {"title", "Sandbox"},
                         {"status", "ok"},
                         {"text", "bubblewrap is installed, so sandbox sessions can start."},
                         {"open", nullptr}};

TEST_F(Commands, StartupInASelfTestRunAsksNothingAndLeavesTheFlag) {
  ot::test::put_env("OT_SMOKE", "");
  EXPECT_EQ(run("permissions_startup"), json({{"show", false}}));
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  // The self-test answer didn't take the process's one start-up check.
  ot::test::put_env("OT_SMOKE", std::nullopt);
  auto reply = run("permissions_startup");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->contains("checks"));
}

// The first check of a new build records it; on a machine alone on its network, with bubblewrap
// installed, nothing here is missing, so the panel stays shut and nothing waits for a prompt.
// Any later call in the process answers without running anything.
TEST_F(Commands, StartupOnANewBuildRecordsTheBuildAndShowsOnlyWhatIsMissing) {
  links_.sandbox_tool = [] { return true; };
  const auto start = std::chrono::steady_clock::now();
  auto first = run("permissions_startup");
  ASSERT_TRUE(first) << first.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(*first, (json{{"show", false},
                          {"new_build", true},
                          {"dismissed", false},
                          {"checks", json::array({kSandboxOk})}}));
  const std::string first_id = p::build_id(exe_);
  EXPECT_EQ(stored()["perm_build"], first_id);

  // Even a new build isn't looked at again in this process.
  rebuild();
  EXPECT_EQ(run("permissions_startup"), json({{"show", false}}));
  EXPECT_EQ(stored()["perm_build"], first_id);
}

// The show rule past the first call: only what the person can act on shows, never once dismissed
// for this build. The auditor's Full Disk Access means nothing here, even lacking.
TEST_F(Commands, ShowRuleOnTheSameBuildAndWhenDismissed) {
  links_.sandbox_tool = [] { return true; };
  ASSERT_TRUE(ot::settings::settings_set(*settings_, "perm_build", p::build_id(exe_)));
  ASSERT_TRUE(ot::settings::settings_set(*settings_, "audit_collector", "helper"));
  links_.collector_status = [](ot::shell::App&) {
    return json{{"choice", "helper"}, {"fda_missing", true}};
  };
  auto same = p::permissions_startup_blocking(app_, links_);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["new_build"], false);
  EXPECT_EQ((*same)["show"], false);
  EXPECT_EQ((*same)["checks"], json::array({kSandboxOk}));

  // Without bubblewrap, sandboxes can't start: something is missing.
  links_.sandbox_tool = [] { return false; };
  auto missing = p::permissions_startup_blocking(app_, links_);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["show"], true);
  ASSERT_EQ((*missing)["checks"].size(), 1u);
  EXPECT_EQ((*missing)["checks"][0]["status"], "missing");

  ASSERT_EQ(run("permissions_dismiss", {{"dismiss", true}}), json(nullptr));
  auto dismissed = p::permissions_startup_blocking(app_, links_);
  ASSERT_TRUE(dismissed) << dismissed.error();
  EXPECT_EQ((*dismissed)["show"], false);
  EXPECT_EQ((*dismissed)["dismissed"], true);

  // A new build makes the dismissal stale by itself.
  rebuild();
  auto fresh = p::permissions_startup_blocking(app_, links_);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ((*fresh)["new_build"], true);
  EXPECT_EQ((*fresh)["dismissed"], false);
  EXPECT_EQ((*fresh)["show"], true);
}

TEST_F(Commands, DismissedFollowsTheBuildAndClearing) {
  EXPECT_EQ(run("permissions_dismissed"), json(false));
  ASSERT_EQ(run("permissions_dismiss", {{"dismiss", true}}), json(nullptr));
  EXPECT_EQ(stored()["perm_dismissed"], p::build_id(exe_));
  EXPECT_EQ(run("permissions_dismissed"), json(true));
  rebuild();
  EXPECT_EQ(run("permissions_dismissed"), json(false));
  ASSERT_EQ(run("permissions_dismiss", {{"dismiss", true}}), json(nullptr));
  EXPECT_EQ(run("permissions_dismissed"), json(true));
  ASSERT_EQ(run("permissions_dismiss", {{"dismiss", false}}), json(nullptr));
  EXPECT_EQ(stored()["perm_dismissed"], "");
  EXPECT_EQ(run("permissions_dismissed"), json(false));

  // An executable that can't be read has the id "unknown", which still dismisses.
  links_.executable = [] { return std::optional<fs::path>(); };
  ASSERT_EQ(run("permissions_dismiss", {{"dismiss", true}}), json(nullptr));
  EXPECT_EQ(stored()["perm_dismissed"], "unknown");

  const auto missing = run("permissions_dismiss");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("command permissions_dismiss missing required key dismiss"),
            std::string::npos)
      << missing.error();
}

TEST_F(Commands, DismissReportsTheStoresFailure) {
  ot::test::write_file(dir_ / "file", "");
  auto blocked = std::make_shared<ot::settings::Settings>(dir_ / "file" / "settings.json");
  ot::test::WindowlessApp app;
  app.state().manage(blocked);
  auto reply = ot::test::invoke(
      app, [this](const auto& call) { return p::permissions_dismiss(call, links_); },
      "permissions_dismiss", {{"dismiss", true}});
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
}

TEST_F(Commands, OpenTargets) {
  EXPECT_EQ(run("permissions_open", {{"which", "local_network"}}), json(nullptr));
  EXPECT_EQ(run("permissions_open", {{"which", "full_disk"}}), json(nullptr));
  EXPECT_EQ(login_items_, 0);
  EXPECT_EQ(run("permissions_open", {{"which", "login_items"}}), json(nullptr));
  EXPECT_EQ(login_items_, 1);
  const auto not_installed = std::unexpected(std::string("not installed"));
  EXPECT_EQ(run("permissions_open", {{"which", "little_snitch"}}), not_installed);
  EXPECT_EQ(run("permissions_open", {{"which", "lulu"}}), not_installed);
  EXPECT_EQ(run("permissions_open", {{"which", "/etc"}}),
            std::unexpected(std::string("unknown settings page")));
  EXPECT_EQ(run("permissions_open", {{"which", "Privacy_AllFiles"}}),
            std::unexpected(std::string("unknown settings page")));
  // Without the link wired, Login Items opens nothing and still answers null.
  links_.open_login_items = nullptr;
  EXPECT_EQ(run("permissions_open", {{"which", "login_items"}}), json(nullptr));
}

// A self-test run reads the fixture folder's facts; without one, bubblewrap counts as installed.
TEST_F(Commands, SelfTestStatusComesFromFixtureFacts) {
  ot::test::put_env("OT_SMOKE", "1");
  ot::test::put_env("OT_SMOKE_NET_FACTS", std::nullopt);
  EXPECT_EQ(run("permissions_status"), json::array({kSandboxOk}));

  ot::test::write_file(dir_ / "sandbox", "missing\n");
  ot::test::put_env("OT_SMOKE_NET_FACTS", dir_.path().string());
  auto rows = run("permissions_status");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["status"], "missing");
}

}  // namespace
