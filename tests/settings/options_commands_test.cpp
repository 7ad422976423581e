/*
 * Follows an option change from its arguments to the store, first through options_set_in on a bare
 * Settings object, then through the options_get and options_set handlers run by invoke on a
 * windowless app. The handlers look their store up in the app's managed state, so it has to be
 * managed before a call can succeed. The last test shares one store, one file and one list of
 * emitted events across its steps, and its later checks all lean on the single change that
 * succeeds at the start.
 */
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/args.hpp"
#include "ipc/dispatch.hpp"
#include "platform/menu_recording.hpp"
#include "platform/shell.hpp"
#include "settings/options_commands.hpp"
#include "settings/settings.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ot::settings::options_set_in;
using ot::settings::Settings;
using ot::settings::settings_all;
using ot::settings::settings_get;

using RecordingApp = ot::test::WindowlessApp;
using ot::test::invoke;

TEST(OptionsSetIn, RefusalsAndTheWholeObjectAfterAChange) {
  Settings settings(std::nullopt, {{"shell", "/bin/zsh"}});
  // 999 is refused here and 1000 is accepted below, which pins the lower bound. The string "5000"
  // shows that text isn't converted to a number.
  const std::pair<std::string, json> refused[] = {
      {"scrollback", 999},    {"scrollback", -1},   {"scrollback", json::parse("5000.5")},
      {"scrollback", "5000"}, {"shell", "bin/zsh"}, {"update_seen_version", "1.2 3"},
  };
  for (const auto& [key, value] : refused) {
    auto reply = options_set_in(settings, key, value);
    ASSERT_FALSE(reply) << key;
    EXPECT_EQ(reply.error(), "invalid option " + key);
  }
  EXPECT_EQ(options_set_in(settings, "scrollback", 1000),
            json({{"scrollback", 1000}, {"shell", "/bin/zsh"}}));
  // An empty shell is a valid value and stays in the object as a pair, unlike the relative path
  // refused above.
  EXPECT_EQ(options_set_in(settings, "shell", ""), json({{"scrollback", 1000}, {"shell", ""}}));
  // Three pairs, because the changes of the two lines before are still in the store.
  EXPECT_EQ(options_set_in(settings, "update_seen_version", "1.2.3-beta+7")->size(), 3u);
}

// Only the terms sheet's own acceptance may store the record, valid or not.
TEST(OptionsSetIn, TermsRecordIsNeverThePagesToSet) {
  Settings settings(std::nullopt);
  // A well-formed record and a bare true get the same message, and not the "invalid option" one,
  // so the key alone decides the refusal.
  for (const json& value : {json{{"version", "2026-12-04"}, {"at", 5}}, json(true)}) {
    auto reply = options_set_in(settings, "terms_accepted", value);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "terms_accepted isn't an option the page sets");
  }
  EXPECT_EQ(settings_get(settings, "terms_accepted"), std::nullopt);
}

TEST(OptionsCommands, WithoutTheStoreBothCommandsSaySo) {
  RecordingApp app;
  const std::pair<std::string, ot::ipc::Handler> commands[] = {
      {"options_get", ot::settings::options_get}, {"options_set", ot::settings::options_set}};
  for (const auto& [name, handler] : commands) {
    auto reply = invoke(app, handler, name, {{"key", "font_size"}, {"value", 14}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "state not managed for field `s` on command `" + name +
                                 "`. You must call `.manage()` before using this command");
  }
  EXPECT_TRUE(app.emitted().empty());
}

TEST(OptionsCommands, SetRepliesEverythingAndTellsEveryWindowOnlyOnSuccess) {
  ot::test::TempDir dir;
  RecordingApp app;
  // update_auto is there from the start so that a reply with everything differs from one with just
  // the changed pair. The test keeps its own pointer to read the store directly after the failed
  // write.
  auto settings = std::make_shared<Settings>(dir / "settings.json", json{{"update_auto", false}});
  app.state().manage(settings);

  auto reply =
      invoke(app, ot::settings::options_set, "options_set", {{"key", "font_size"}, {"value", 14}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, json({{"font_size", 14}, {"update_auto", false}}));
  // The event carries the changed pair alone, while the reply above carries the whole object.
  EXPECT_EQ(app.emitted(), (std::vector<std::pair<std::string, json>>{
                               {"options-changed", {{"key", "font_size"}, {"value", 14}}}}));
  EXPECT_EQ(invoke(app, ot::settings::options_get, "options_get", json::object()), *reply);

  // Refused values, the terms record, bad arguments and a failed write: no event.
  const json failing[] = {
      {{"key", "font_size"}, {"value", 40}},
      {{"key", "terms_accepted"}, {"value", {{"version", "2026-12-04"}, {"at", 5}}}},
      {{"key", "font_size"}},
      {{"key", 5}, {"value", 14}},
  };
  for (const auto& args : failing) {
    EXPECT_FALSE(invoke(app, ot::settings::options_set, "options_set", args)) << args.dump();
  }
  EXPECT_EQ(invoke(app, ot::settings::options_set, "options_set", {{"key", "font_size"}}).error(),
            "invalid args `value` for command `options_set`: command options_set missing required "
            "key value");

  // The successful change left a regular file here, and a folder of the same name can't be made
  // until it is gone.
  fs::remove(dir / "settings.json");
  fs::create_directories(dir / "settings.json" / "inside");  // the rename can't replace it
  auto failed =
      invoke(app, ot::settings::options_set, "options_set", {{"key", "font_size"}, {"value", 15}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("settings.json"), std::string::npos) << failed.error();
  // font_size is still 14, not 15: a write that fails must not show in memory. The one event
  // counted next is that of the first change.
  EXPECT_EQ(settings_all(*settings), *reply);
  EXPECT_EQ(app.emitted().size(), 1u);
}

}  // namespace
