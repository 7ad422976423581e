// The update commands as the page calls them, without a feed: argument errors, the self-test
// hooks and their clock, the put-off's base, and the once-per-run what's-new answer with the
// seen version it stores.
#include <stdlib.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"
#include "terms/terms_flag.hpp"
#include "updates/update_commands.hpp"
#include "updates/update_install.hpp"
#include "updates/update_log.hpp"
#include "updates/updates_state.hpp"

namespace {

using nlohmann::json;
using ot::test::invoke;
using ot::updates::UpdaterFields;
using ot::updates::Updates;

// Gives each test its own data folder, settings file and updater, and an app whose commands find
// both through its state. The test keeps its own pointers to the same objects, so it can prepare
// or read what a command works on.
class Commands : public ::testing::Test {
 protected:
  // The environment and the terms flag belong to the whole process, so they are set again before
  // each test; one test here turns OT_SMOKE on and doesn't turn it off.
  void SetUp() override {
    ::setenv("OT_DATA_DIR", data_.path().c_str(), 1);
    ::unsetenv("OT_SMOKE");
    ot::terms::set_terms_accepted(true);
    app_.state().manage(settings_);
    app_.state().manage(updates_);
  }
  // Declared first because the settings path is built from it; it is also destroyed last, after
  // the objects that use the folder.
  ot::test::TempDir data_;
  ot::test::WindowlessApp app_;
  std::shared_ptr<ot::settings::Settings> settings_ =
      std::make_shared<ot::settings::Settings>(data_ / "settings.json");
  // An empty configuration has no feed, so update_status answers that updates aren't configured.
  std::shared_ptr<Updates> updates_ = std::make_shared<Updates>(ot::updates::UpdaterConfig{});
};

TEST_F(Commands, SelfTestHooksAnswerSmokeOnlyOutsideSelfTests) {
  // The arguments are valid for each hook, so the refusal comes from the hook itself and not from
  // the argument check.
  for (auto [handler, name, args] :
       {std::tuple{&ot::updates::update_smoke_wait, "update_smoke_wait", json{{"ms", 1}}},
        std::tuple{&ot::updates::update_smoke_restarts, "update_smoke_restarts", json::object()},
        std::tuple{&ot::updates::update_smoke_auto, "update_smoke_auto", json::object()},
        std::tuple{&ot::updates::update_smoke_feed, "update_smoke_feed", json{{"name", "ok"}}}}) {
    auto reply = invoke(app_, handler, name, args);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "smoke only") << name;
  }
  // The plan hook differs from the others: outside a self-test it succeeds with null instead of an
  // error.
  EXPECT_EQ(invoke(app_, ot::updates::update_smoke_plan, "update_smoke_plan").value(), nullptr);
}

TEST_F(Commands, SelfTestHooksInsideSelfTests) {
  ::setenv("OT_SMOKE", "updates", 1);
  // Feed names are lower-case letters and hyphens, 1 to 32 characters: 32 pass, 33 don't, and a
  // digit or a capital is refused.
  struct Case {
    std::string name;
    bool accepted;
  } feeds[] = {{"good-name", true},
               {std::string(32, 'a'), true},
               {std::string(33, 'a'), false},
               {"", false},
               {"Upper", false},
               {"digit1", false}};
  for (const auto& c : feeds) {
    auto reply =
        invoke(app_, ot::updates::update_smoke_feed, "update_smoke_feed", {{"name", c.name}});
    EXPECT_EQ(reply.has_value(), c.accepted) << c.name;
  }
  // No feed in a self-test run: the hook never checks, but the clock still moves (30 days at most).
  const std::uint64_t before = ot::updates::updater_now(*updates_);
  // Forty days are 3456000 seconds, but the clock moves by no more than 2592000.
  auto reply =
      invoke(app_, ot::updates::update_smoke_auto, "update_smoke_auto", {{"advance", 40 * 86400}});
  EXPECT_EQ(reply.value(), false);
  const std::uint64_t moved = ot::updates::updater_now(*updates_) - before;
  // The difference also holds the real time between the two readings, hence the five seconds of
  // slack.
  EXPECT_GE(moved, 2592000u);
  EXPECT_LE(moved, 2592000u + 5);
  // The put-off counts from that later now when no check is stored.
  ASSERT_TRUE(invoke(app_, ot::updates::update_prompt_later, "update_prompt_later",
                     {{"version", "0.1.6"}}));
  // The fields are read under the updater's lock. put_off is filled by the command asserted just
  // above; without that it would have no value to read.
  const auto until = updates_->locked([](UpdaterFields& f) { return f.put_off->until; });
  // 43200 seconds are twelve hours. This is only a lower bound, because the clock ran on after the
  // first reading.
  EXPECT_GE(until, before + 2592000 + 43200);
  EXPECT_EQ(invoke(app_, ot::updates::update_smoke_restarts, "update_smoke_restarts").value(), 0);
  // A steady clock, so a change of the system time can't upset the measurement. Only the shortest
  // wait is checked, since a busy machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(invoke(app_, ot::updates::update_smoke_wait, "update_smoke_wait", {{"ms", 50}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(invoke(app_, ot::updates::update_status, "update_status").value()["configured"], false);
  EXPECT_EQ(invoke(app_, ot::updates::update_open_history, "update_open_history").value(),
            "https://ombrelterminal.vantrel.com/");
}

TEST_F(Commands, VersionHistoryOpensThroughTheLinkOpener) {
  auto hooks = std::make_shared<ot::updates::UpdateHooks>();
  std::vector<std::string> opened;
  // The list is captured by reference but the app keeps the hooks beyond this body, so no link may
  // be opened after the body ends.
  hooks->open_link = [&](const std::string& address) { opened.push_back(address); };
  app_.state().manage(hooks);
  EXPECT_EQ(invoke(app_, ot::updates::update_open_history, "update_open_history").value(),
            "https://ombrelterminal.vantrel.com/");
  ot::updates::UpdaterConfig config;
  // The history page is the folder the feed lies in: the file name is cut off and "/sub/" stays. A
  // feed address without a host, as below, falls back to the default page.
  config.feed_url = "https://h.example/sub/latest.json";
  config.public_key = "key";
  EXPECT_EQ(ot::updates::version_history_address(Updates(config)), "https://h.example/sub/");
  config.feed_url = "https:///latest.json";
  EXPECT_EQ(ot::updates::version_history_address(Updates(config)),
            "https://ombrelterminal.vantrel.com/");
  // One entry only: the command opens the page, while working out an address opens nothing.
  EXPECT_EQ(opened, std::vector<std::string>{"https://ombrelterminal.vantrel.com/"});
}

TEST_F(Commands, PromptLaterNeedsAVersion) {
  const std::string too_long(65, '1');
  // Refused in turn for being empty, for a leading "v", for having two parts instead of three, and
  // for its 65 characters.
  for (const std::string& bad :
       {std::string(), std::string("v0.1.6"), std::string("0.1"), too_long}) {
    auto reply =
        invoke(app_, ot::updates::update_prompt_later, "update_prompt_later", {{"version", bad}});
    ASSERT_FALSE(reply) << bad;
    EXPECT_EQ(reply.error(), "not a version");
  }
  auto missing = invoke(app_, ot::updates::update_prompt_later, "update_prompt_later");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing required key version"), std::string::npos);
  // None of the refused calls has told the page anything.
  EXPECT_TRUE(app_.emitted().empty());
  // The put-off counts from the stored last check.
  ASSERT_TRUE(ot::settings::settings_set(*settings_, "update_last_check", 1000));
  ASSERT_TRUE(invoke(app_, ot::updates::update_prompt_later, "update_prompt_later",
                     {{"version", "0.1.6"}}));
  // Exact this time, 1000 + 43200 = 44200, because the base is the stored check and not the
  // running clock.
  EXPECT_EQ(updates_->locked([](UpdaterFields& f) { return f.put_off->until; }), 1000u + 43200);
}

TEST_F(Commands, WhatsNewOncePerRunAfterTheVersionChanged) {
  auto whats_new = [&] {
    return invoke(app_, ot::updates::update_whats_new, "update_whats_new").value();
  };
  // A first install shows nothing and remembers the version.
  EXPECT_EQ(whats_new(), nullptr);
  // The running build's own version, so the expected values in this test move with it.
  EXPECT_EQ(ot::settings::settings_get_str(*settings_, "update_seen_version"), "0.1.5");
  EXPECT_EQ(whats_new(), nullptr);  // asked once per run

  // Moved here from 0.1.3, with 0.1.4 and 0.1.5 in the log.
  updates_->merge_history({{"0.1.5", "2026-12-01", "Five", true},
                           {"0.1.4", "", "Four", true},
                           {"0.1.3", "", "Three", true}});
  ASSERT_TRUE(ot::settings::settings_set(*settings_, "update_seen_version", "0.1.3"));
  // A new updater in a new app plays the next run, since the first one has already given its
  // answer. The history was merged into the old updater and is still found, so it isn't kept in
  // that object alone.
  updates_ = std::make_shared<Updates>(ot::updates::UpdaterConfig{});
  ot::test::WindowlessApp fresh;
  fresh.state().manage(settings_);
  fresh.state().manage(updates_);
  json log = invoke(fresh, ot::updates::update_whats_new, "update_whats_new").value();
  EXPECT_EQ(log["version"], "0.1.5");
  EXPECT_EQ(log["from"], "0.1.3");
  EXPECT_EQ(log["installed"]["notes"], "Five");
  // "new" holds what lies strictly between the version seen before and the installed one: from
  // 0.1.3 to 0.1.5 that is 0.1.4 alone. The installed version has its own entry, and 0.1.3 goes to
  // "past".
  ASSERT_EQ(log["new"].size(), 1u);
  EXPECT_EQ(log["new"][0]["version"], "0.1.4");
  EXPECT_EQ(log["past"][0]["version"], "0.1.3");
  EXPECT_EQ(ot::settings::settings_get_str(*settings_, "update_seen_version"), "0.1.5");

  // Back from a newer build: the older version is stored and nothing shown.
  ASSERT_TRUE(ot::settings::settings_set(*settings_, "update_seen_version", "0.2.0"));
  auto older = std::make_shared<Updates>(ot::updates::UpdaterConfig{});
  ot::test::WindowlessApp again;
  again.state().manage(settings_);
  again.state().manage(older);
  // The stored 0.2.0 is newer than the running 0.1.5, so there is no news to show, yet the stored
  // version still goes down to 0.1.5.
  EXPECT_EQ(invoke(again, ot::updates::update_whats_new, "update_whats_new").value(), nullptr);
  EXPECT_EQ(ot::settings::settings_get_str(*settings_, "update_seen_version"), "0.1.5");
}

TEST_F(Commands, LogWithoutRefreshAsksNothing) {
  updates_->merge_history({{"0.1.6", "", "Six", true}, {"0.1.5", "", "Five", true}});
  // A refresh is asked for, but with no feed the answer comes from the merged records alone and
  // names no source.
  json log = invoke(app_, ot::updates::update_log, "update_log", {{"refresh", true}}).value();
  EXPECT_EQ(log["installed"]["notes"], "Five");
  EXPECT_TRUE(log["available"].empty());  // nothing offered: the newer record is in no group
  EXPECT_EQ(log["source"], nullptr);
  // A string isn't taken as a yes: the call fails instead of refreshing.
  auto bad = invoke(app_, ot::updates::update_log, "update_log", {{"refresh", "yes"}});
  EXPECT_FALSE(bad);
}

}  // namespace
