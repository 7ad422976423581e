// The terms commands against a real options store on disk and an application that records what
// it sends: the status, the acceptance and its failure path, the quit and the test-run hooks.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "ipc/args.hpp"
#include "ipc/dispatch.hpp"
#include "platform/menu_recording.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"
#include "terms/terms_commands.hpp"
#include "terms/terms_flag.hpp"
#include "terms/terms_status.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ot::settings::Settings;

using RecordingApp = ot::test::WindowlessApp;
using ot::test::invoke;

const json kNoAcceptance = {
    {"accepted", false},
    {"version", "2026-12-04"},
    {"accepted_version", nullptr},
    {"at", nullptr},
    {"terms_url", "https://ombrelterminal.vantrel.com/terms.html"},
    {"privacy_url", "https://ombrelterminal.vantrel.com/privacy.html"},
};

// The status reports the flag, and the stored record only when it is one.
TEST(TermsStatus, FlagAndStoredRecordSeparately) {
  ot::terms::set_terms_accepted(false);
  EXPECT_EQ(ot::terms::terms_status_value(Settings(std::nullopt)), kNoAcceptance);

  Settings older(std::nullopt, {{"terms_accepted", {{"version", "2026-12-03"}, {"at", 5}}}});
  ot::terms::refresh_terms_accepted(ot::settings::settings_get(older, "terms_accepted"));
  json expected = kNoAcceptance;
  expected["accepted_version"] = "2026-12-03";
  expected["at"] = 5;
  EXPECT_EQ(ot::terms::terms_status_value(older), expected);

  // The store drops a record that isn't one, so the status shows nulls for it.
  Settings broken(std::nullopt, {{"terms_accepted", {{"version", "2026-13-01"}, {"at", 5}}}});
  EXPECT_EQ(ot::terms::terms_status_value(broken), kNoAcceptance);
}

TEST(TermsAccept, StoresTheRecordPrivatelyStartsServicesAndTellsEveryWindow) {
  ot::terms::set_terms_accepted(false);
  ot::test::TempDir dir;
  const fs::path file = dir / "settings.json";
  RecordingApp app;
  app.state().manage(std::make_shared<Settings>(file));
  int starts = 0;
  auto start = [&](ot::shell::App&, const std::shared_ptr<ot::shell::Window>&) {
    // The gate is open by the time the post-terms start-up runs, or it would do nothing.
    EXPECT_TRUE(ot::terms::terms_accepted());
    ++starts;
  };

  const std::uint64_t before = ot::core::now_ms() / 1000;
  auto reply = invoke(
      app, [&](const auto& c) { return ot::terms::terms_accept(c, start); }, "terms_accept");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(ot::terms::terms_accepted());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ((*reply)["accepted"], true);
  EXPECT_EQ((*reply)["accepted_version"], "2026-12-04");
  const auto at = (*reply)["at"].get<std::uint64_t>();
  EXPECT_GE(at, before);
  EXPECT_LE(at, ot::core::now_ms() / 1000);

  const json stored = json::parse(ot::test::read_file(file));
  EXPECT_EQ(stored, json({{"terms_accepted", {{"version", "2026-12-04"}, {"at", at}}}}));
  EXPECT_EQ(ot::test::file_mode(file), 0600u);

  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].first, "terms-accepted");
  EXPECT_EQ(app.emitted()[0].second, *reply);

  // Agreeing again records and tells again; the start-up's own once-flag keeps it to one run.
  ASSERT_TRUE(invoke(
      app, [&](const auto& c) { return ot::terms::terms_accept(c, start); }, "terms_accept"));
  EXPECT_EQ(app.emitted().size(), 2u);
}

// A store that can't be written still opens the gate for this run, and says so once.
TEST(TermsAccept, UnsavedAcceptanceOpensTheGateForThisRunOnly) {
  ot::terms::set_terms_accepted(false);
  ot::test::TempDir dir;
  ot::test::write_file(dir / "not-a-folder", "");
  RecordingApp app;
  app.state().manage(std::make_shared<Settings>(dir / "not-a-folder" / "settings.json"));

  ot::test::StderrCapture err(dir / "stderr");
  auto reply = invoke(
      app, [](const auto& c) { return ot::terms::terms_accept(c, nullptr); }, "terms_accept");
  const std::string lines = err.finish();

  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["accepted"], true);
  EXPECT_EQ((*reply)["accepted_version"], nullptr);
  EXPECT_EQ((*reply)["at"], nullptr);
  EXPECT_TRUE(ot::terms::terms_accepted());
  EXPECT_TRUE(lines.starts_with("terms: couldn't save the acceptance: ")) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

TEST(TermsCommands, WithoutTheStoreStatusAndAcceptSaySo) {
  RecordingApp app;
  auto status = invoke(app, ot::terms::terms_status, "terms_status");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("terms_status"), std::string::npos) << status.error();
  EXPECT_FALSE(invoke(
      app, [](const auto& c) { return ot::terms::terms_accept(c, nullptr); }, "terms_accept"));
}

TEST(TermsQuit, EndsWithCodeZeroWhateverDrySays) {
  for (const json& args : {json::object(), json{{"dry", true}}, json{{"dry", nullptr}}}) {
    RecordingApp app;
    auto reply = invoke(app, ot::terms::terms_quit, "terms_quit", args);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, json({{"dry", false}, {"would", "exit"}}));
    EXPECT_EQ(app.exits(), std::vector<int>{0}) << args;
  }
  RecordingApp app;
  auto reply = invoke(app, ot::terms::terms_quit, "terms_quit", {{"dry", "yes"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("invalid args `dry` for command `terms_quit`: "))
      << reply.error();
  EXPECT_TRUE(app.exits().empty());
}

// The hooks refuse in every run; bump still checks its argument first.
TEST(TermsSmokeHooks, RefuseInEveryRun) {
  const std::optional<std::string> runs[] = {"1", std::nullopt};
  for (const auto& smoke : runs) {
    ot::test::put_env("OT_SMOKE", smoke);
    RecordingApp app;
    const std::pair<const char*, ot::ipc::Handler> hooks[] = {
        {"terms_smoke_offer_update", ot::terms::terms_smoke_offer_update},
        {"terms_smoke_probe", ot::terms::terms_smoke_probe},
    };
    for (const auto& [name, handler] : hooks) {
      auto reply = invoke(app, handler, name);
      ASSERT_FALSE(reply) << name;
      EXPECT_EQ(reply.error(), "smoke runs only") << name;
    }
    auto bumped =
        invoke(app, ot::terms::terms_smoke_bump, "terms_smoke_bump", {{"version", "2027-01-01"}});
    ASSERT_FALSE(bumped);
    EXPECT_EQ(bumped.error(), "smoke runs only");
    auto missing = invoke(app, ot::terms::terms_smoke_bump, "terms_smoke_bump");
    ASSERT_FALSE(missing);
    // The dispatcher's own argument error, before the hook's refusal.
    EXPECT_TRUE(missing.error().ends_with("command terms_smoke_bump missing required key version"))
        << missing.error();
  }
}

}  // namespace
