// The audit log's read commands as the page calls them, through the application's command
// table and the dispatcher: where each runs, argument refusals, the collector status seam, and
// the self-test report line.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "audit/audit_commands.hpp"
#include "audit/audit_helper.hpp"
#include "audit/audit_store.hpp"
#include "ipc/dispatch.hpp"
#include "settings/settings.hpp"
#include "support/test_support.hpp"
#include "support/waited_reply.hpp"
#include "support/windowless_app.hpp"

namespace {

using nlohmann::json;
using ot::audit::Audit;

// Fixture that opens a real audit database in a temporary directory and seeds it with three
// processes and one security row. The store stays unknown to the application until a test calls
// manage(), so a test can also see what the commands answer without it. Tests go through call(),
// which takes the same command table and dispatcher path as a page request.
class AuditCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is shared by the whole process, so a value left by an earlier test would
    // carry over into this one.
    ot::test::put_env("OT_SMOKE", std::nullopt);
    auto opened = ot::audit::open_audit_db((tmp_ / "audit.db").string(), 1'700'000'000'000);
    ASSERT_TRUE(opened) << opened.error();
    audit_ = std::make_shared<Audit>(opened->path, std::move(opened->db), "helper.sock");
    // The lock lasts until SetUp returns, so the seed rows are in place before any command uses
    // this connection.
    auto db = audit_->connection()->lock();
    ASSERT_TRUE(db->exec(
        "INSERT INTO processes (id, pid, session, name, first_seen) VALUES "
        "(1, 10, 'Work', 'bash', 100), (2, 11, 'Work', 'curl', 200), (3, 12, 'Play', 'vim', 300);"
        "INSERT INTO security (ts, severity) VALUES (1, 'high');"));
  }

  void manage() { app_.state().manage(audit_); }

  // Sends one command as if from window term-1 and blocks until its reply arrives. A refusal comes
  // back as the error string.
  std::expected<json, std::string> call(const std::string& name, json args) {
    ot::shell::Request request;
    request.name = name;
    request.args = std::move(args);
    request.window_label = "term-1";
    auto reply = std::make_shared<ot::test::WaitedReply>();
    request.reply = reply;
    // An unknown name must return here: no handler took the request, so waiting on the reply could
    // block forever.
    if (!ot::ipc::invoke_handler(ot::app::command_table(), app_, request)) {
      return std::unexpected("Command " + name + " not found");
    }
    return reply->wait();
  }

  // Declared first so that it is destroyed last, after the members that hold a database open
  // inside this directory.
  ot::test::TempDir tmp_;
  ot::test::WindowlessApp app_;
  std::shared_ptr<Audit> audit_;
};

TEST_F(AuditCommands, QueryRevAndInfoAnswerFromTheRegisteredStore) {
  manage();
  audit_->bump_revision();
  auto page = call("audit_query", {{"filter", {{"kind", "processes"}, {"limit", 2}}}});
  ASSERT_TRUE(page) << page.error();
  // The total counts all three matches, while the limit of 2 cuts only the rows.
  EXPECT_EQ((*page)["total"], 3);
  EXPECT_EQ((*page)["rows"].size(), 2u);
  // The newest process comes first: vim has first_seen 300, against 200 for curl and 100 for bash.
  EXPECT_EQ((*page)["rows"][0]["name"], "vim");
  // One bump gives 2, so the revision of a freshly opened store is 1.
  EXPECT_EQ((*page)["rev"], 2);
  EXPECT_EQ((*page)["sessions"], json({"Play", "Work"}));

  EXPECT_EQ(call("audit_rev", json::object()), json(2));

  auto info = call("audit_info", json::object());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["processes"], 3);
  EXPECT_EQ((*info)["security"], 1);
  // The smallest first_seen among the processes. The security row's ts of 1 is lower but does not
  // count here.
  EXPECT_EQ((*info)["oldest"], 100);
  // Neither settings nor an auditor is registered yet, which gives the default choice and the off
  // state.
  EXPECT_EQ((*info)["collector"], json({{"choice", "default"}, {"state", "off"}}));
}

TEST_F(AuditCommands, InfoTakesTheCollectorFromTheStoredChoiceOrTheAuditor) {
  manage();
  app_.state().manage(
      std::make_shared<ot::settings::Settings>(std::nullopt, json{{"audit_collector", "helper"}}));
  EXPECT_EQ((*call("audit_info", json::object()))["collector"],
            json({{"choice", "helper"}, {"state", "off"}}));

  // With the app's auditor the reply is its full status object, here on a dry run told that
  // the daemon is enabled.
  ot::test::put_env("OT_SM_DRY_RUN", "1");
  ot::test::put_env("OT_SM_FAKE_STATUS", "enabled");
  app_.state().manage(ot::audit::Auditor::for_this_process());
  const json collector = (*call("audit_info", json::object()))["collector"];
  ot::test::put_env("OT_SM_DRY_RUN", std::nullopt);
  ot::test::put_env("OT_SM_FAKE_STATUS", std::nullopt);
  // An exact count, so adding or dropping a status field fails here and the dump shows the fields
  // present.
  EXPECT_EQ(collector.size(), 31u) << collector.dump();
  EXPECT_EQ(collector["choice"], "helper");
  EXPECT_EQ(collector["sm"], "enabled");
  EXPECT_EQ(collector["connected"], false);
}

// The store is registered, so these errors can only come from the arguments. A fraction is refused
// rather than rounded, an explicit null is not treated as an absent key, and a fault inside the
// filter adds its path, such as filter.limit.
TEST_F(AuditCommands, ArgumentsAreCheckedBeforeAnyStatementRuns) {
  manage();
  struct Case {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"audit_query", json::object(),
       "invalid args `filter` for command `audit_query`: command audit_query missing required key "
       "filter"},
      {"audit_query",
       {{"filter", {{"limit", 2.5}}}},
       "invalid args `filter` for command `audit_query`: invalid type: floating point `2.5`, "
       "expected i64 (filter.limit)"},
      {"audit_query",
       {{"filter", {{"kind", nullptr}}}},
       "invalid args `filter` for command `audit_query`: invalid type: null, expected a string "
       "(filter.kind)"},
      {"audit_smoke_report",
       {{"report", 5}},
       "invalid args `report` for command `audit_smoke_report`: invalid type: integer `5`, "
       "expected a string"},
  };
  for (const Case& c : cases) {
    // Comparing with std::unexpected needs an exact error text, and a successful reply fails too.
    EXPECT_EQ(call(c.command, c.args), std::unexpected(c.error)) << c.args.dump();
  }
}

TEST_F(AuditCommands, WithoutTheStoreEachCommandSaysSo) {
  for (const char* name : {"audit_query", "audit_rev", "audit_info"}) {
    // The store exists but manage() was not called. The filter is passed to all three so that
    // audit_query gets past its argument check and reaches the missing state.
    auto reply = call(name, {{"filter", json::object()}});
    ASSERT_FALSE(reply) << name;
    EXPECT_NE(reply.error().find("state not managed for field `audit`"), std::string::npos)
        << reply.error();
  }
}

TEST_F(AuditCommands, TheSmokeReportIsPrintedInSelfTestRunsOnly) {
  manage();
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("audit_smoke_report", {{"report", R"({"ok":true})"}}), json(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  ot::test::put_env("OT_SMOKE", "");
  // Reading the captured output ended the first capture, so the second run needs its own.
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("audit_smoke_report", {{"report", R"({"ok":true})"}}), json(nullptr));
  // The report text is printed unchanged after the prefix, on one line. The reply is null whether
  // or not it is printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "AUDIT_SMOKE {\"ok\":true}\n");
  EXPECT_TRUE(app_.exits().empty()) << "the audit report doesn't end the run";
}

// With the helper chosen and its daemon awaiting approval on the default socket, the permissions
// rows hold no Full Disk Access row on this system, and opening Login Items still goes through
// the auditor (a recorded call in this dry run).
TEST_F(AuditCommands, PermissionsShowNoFullDiskRowHereAndOpenTheAuditorsLoginItems) {
  ot::test::put_env("OT_SMOKE", "1");
  ot::test::put_env("OT_SMOKE_NET_FACTS", std::nullopt);
  ot::test::put_env("OT_SM_FAKE_STATUS", "requires_approval");
  auto opened = ot::audit::open_audit_db((tmp_ / "default.db").string(), 1'700'000'000'000);
  ASSERT_TRUE(opened) << opened.error();
  // Registers a second store in place of audit_, because the fixture's own uses helper.sock and
  // this case needs the default socket.
  app_.state().manage(std::make_shared<Audit>(opened->path, std::move(opened->db),
                                              std::string(ot::audit::kDefaultHelperSocket)));
  app_.state().manage(
      std::make_shared<ot::settings::Settings>(std::nullopt, json{{"audit_collector", "helper"}}));
  // The pointer is kept so the test can read the recorded calls afterwards.
  auto auditor = ot::audit::Auditor::for_this_process();
  app_.state().manage(auditor);

  auto rows = call("permissions_status", json::object());
  auto opened_items = call("permissions_open", {{"which", "login_items"}});
  // Both commands have run by now. Restoring the variables before the first assertion keeps a
  // failed one, which returns early, from leaving them set for later tests.
  ot::test::put_env("OT_SMOKE", std::nullopt);
  ot::test::put_env("OT_SM_FAKE_STATUS", std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  // Full Disk Access means nothing here: the auditor's state shows in Options › Privacy & Audit,
  // not as a permission row.
  for (const auto& row : *rows) EXPECT_NE(row["id"], "full_disk") << rows->dump();
  EXPECT_EQ(opened_items, json(nullptr));
  // The whole list is compared, so this also shows that reading the permission rows recorded no
  // call of its own.
  EXPECT_EQ(auditor->sm_calls(), std::vector<std::string>{"open_login_items"});
}

}  // namespace
