// The Agent Access policy's file and commands: the layout agents.json is written in, a bad file
// kept aside, failed writes, the panel's commands and the disconnect that reaches every page.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/agent_settings.hpp"
#include "api/agents_commands.hpp"
#include "api/agents_file.hpp"
#include "api/agents_status.hpp"
#include "api/api_state.hpp"
#include "api/page_requests.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ot::api::ApiState;
using ot::api::Blocked;
using ot::api::Client;
using ot::api::Mode;
using ot::api::Settings;
using ot::test::read_file;
using ot::test::TempDir;
using ot::test::write_file;

// Checks how the agent policy is kept in memory, in agents.json and in the commands a page calls.
// Most tests build an ApiState over a temporary folder, hand it to a windowless app, invoke a
// command by name and then look in three places: the state, the file and the events emitted to
// pages. The state must be managed by the app before a command is invoked, or the command answers
// an error. Policies travel as JSON made by render_agent_settings, so a test can change one member
// and send the rest back unchanged.
Settings sample_policy() {
  Settings s;
  s.enabled = true;
  s.default_mode = Mode::Ask;
  s.clients["claude|/usr/bin/node /p/cli.js"] =
      Client{"claude", "/usr/bin/node /p/cli.js", Mode::Sandbox};
  s.allow_code_hosts = true;
  s.blocked["bad|/bin/bad"] = Blocked{"bad", "/bin/bad", 1700000000123};
  return s;
}

// Nothing is written here: agents.json appears only once something stores a policy, which lets
// tests take a missing file as proof that nothing was stored.
std::shared_ptr<ApiState> state_in(const TempDir& dir, Settings policy = {}) {
  return std::make_shared<ApiState>("00", std::move(policy), dir / "api.sock", dir / "agents.json");
}

TEST(ModeReply, AcceptsANameOrASingleNullMemberAndNothingElse) {
  // An empty optional marks a reply that must be refused. Names are case-sensitive, and the object
  // form counts only with exactly one known name whose value is null, so two names, a value of 1
  // or an empty object all fail.
  const std::pair<const char*, std::optional<Mode>> cases[] = {
      {R"("sandbox")", Mode::Sandbox},
      {R"("full")", Mode::Full},
      {R"({"ask": null})", Mode::Ask},
      {R"({"sandbox": null})", Mode::Sandbox},
      {"null", std::nullopt},
      {R"("Sandbox")", std::nullopt},
      {R"("")", std::nullopt},
      {R"({"full": null, "ask": null})", std::nullopt},
      {R"({"full": 1})", std::nullopt},
      {R"({"Full": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["full"])", std::nullopt},
      {"0", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto mode = ot::api::read_mode_reply(json::parse(text));
    if (expected) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(mode) << text << ": " << mode.error();
      EXPECT_EQ(*mode, *expected) << text;
    } else {
      EXPECT_FALSE(mode) << text;
    }
  }
  EXPECT_EQ(ot::api::mode_to_json(Mode::Ask), json("ask"));
}

// The whole text is compared, so member order, indentation and the missing final line break are
// all part of the file's format.
TEST(AgentsFile, IsWrittenInTheFileOrderWithTwoSpacesNoFinalLineBreakAndPrivately) {
  TempDir dir;
  ::umask(0);
  // The umask was cleared just above, so it takes no permission bits away: the 0600 checked below
  // has to be asked for by the writer itself. The mask belongs to the process and stays cleared
  // after this test.
  auto state = state_in(dir, sample_policy());
  ASSERT_TRUE(ot::api::write_agents_json(*state));
  const std::string text = read_file(dir / "agents.json");
  EXPECT_EQ(text,
            "{\n"
            "  \"enabled\": true,\n"
            "  \"defaultMode\": \"ask\",\n"
            "  \"clients\": {\n"
            "    \"claude|/usr/bin/node /p/cli.js\": {\n"
            "      \"name\": \"claude\",\n"
            "      \"program\": \"/usr/bin/node /p/cli.js\",\n"
            "      \"mode\": \"sandbox\"\n"
            "    }\n"
            "  },\n"
            "  \"allowCodeHosts\": true,\n"
            "  \"blocked\": {\n"
            "    \"bad|/bin/bad\": {\n"
            "      \"name\": \"bad\",\n"
            "      \"program\": \"/bin/bad\",\n"
            "      \"when\": 1700000000123\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(ot::test::file_mode(dir / "agents.json"), 0600u);
  // No temporary file may stay behind after a successful write.
  EXPECT_FALSE(fs::exists(dir / "agents.json.tmp"));
  // What is written reads back as the same policy, and so do the defaults.
  EXPECT_EQ(ot::api::read_agent_settings(text), sample_policy());
  EXPECT_EQ(ot::api::read_agent_settings(ot::api::render_agent_settings(Settings{})), Settings{});
}

TEST(AgentsFile, AnUnusableFileIsKeptAsideBeforeAnythingReplacesIt) {
  TempDir dir;
  // The client "k" has no "mode", which makes the whole file unusable. The enabled and defaultMode
  // values before it are not rescued either: the policy read is the plain default.
  write_file(dir / "agents.json", R"({"enabled": true, "defaultMode": "full",
      "clients": {"k": {"name": "n", "program": "p"}}})");
  ot::test::StderrCapture capture(dir / "stderr");
  auto read = ot::api::load_agents_json(dir / "agents.json");
  const std::string said = capture.finish();
  EXPECT_EQ(read.policy, Settings{});
  // The path is still returned, which means later writes are allowed: the old content has been
  // kept in the copy.
  EXPECT_EQ(read.path, dir / "agents.json");
  EXPECT_NE(said.find("kept a copy at"), std::string::npos) << said;
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    // The part between the two fixed ends of the name is left open, so the folder is searched. The
    // content check shows that the copy holds the original bytes and not the defaults.
    if (name.starts_with("agents.json.") && name.ends_with(".bak")) {
      ++copies;
      EXPECT_NE(read_file(entry.path()).find("\"program\": \"p\""), std::string::npos);
    }
  }
  EXPECT_EQ(copies, 1);

  // Missing and blank files need no copy and may be written.
  TempDir other;
  // A file that is absent or holds only white space has nothing to lose, so the path comes back at
  // once and writing stays possible.
  EXPECT_EQ(ot::api::load_agents_json(other / "agents.json").path, other / "agents.json");
  write_file(other / "agents.json", " \n");
  EXPECT_EQ(ot::api::load_agents_json(other / "agents.json").path, other / "agents.json");
}

TEST(AgentsFile, AFileThatCannotBeKeptAsideIsNotWrittenThisRun) {
  TempDir dir;
  // A folder in the file's place can be neither read nor copied.
  fs::create_directory(dir / "agents.json");
  ot::test::StderrCapture capture(dir / "stderr");
  auto read = ot::api::load_agents_json(dir / "agents.json");
  capture.finish();
  // The empty path is the signal not to write. It is passed on to the state below, and
  // write_agents_json then fails with an error that names the file instead of replacing something
  // that was never saved.
  EXPECT_FALSE(read.path);
  ApiState state("00", Settings{}, dir / "api.sock", read.path);
  auto written = ot::api::write_agents_json(state);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("agents.json"), std::string::npos) << written.error();
  EXPECT_TRUE(fs::is_directory(dir / "agents.json"));
}

TEST(AgentsCommands, AnswerTheMissingStateErrorWithoutTheControlApi) {
  ot::test::WindowlessApp app;
  // One table serves all five commands because the lookup of the state comes before their
  // arguments are read: none are passed here, and the reply still names the missing state.
  for (const auto& [name, handler] : {std::pair{"agents_get", &ot::api::agents_get},
                                      {"agents_set", &ot::api::agents_set},
                                      {"agents_disconnect", &ot::api::agents_disconnect},
                                      {"api_reply", &ot::api::api_reply},
                                      {"api_pending", &ot::api::api_pending}}) {
    auto reply = ot::test::invoke(app, handler, name);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "state not managed for field `api` on command `" + std::string(name) +
                                 "`. You must call `.manage()` before using this command");
  }
}

TEST(AgentsCommands, GetAnswersThePolicyTheConnectedAndThePaths) {
  TempDir dir;
  ot::test::WindowlessApp app;
  auto state = state_in(dir, sample_policy());
  // Two connections of one client get ids of their own, so the name is listed twice and not
  // merged.
  state->add_connected(state->next_connection_id(), "claude");
  state->add_connected(state->next_connection_id(), "claude");
  app.state().manage(state);
  auto reply = ot::test::invoke(app, ot::api::agents_get, "agents_get");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["settings"], json::parse(ot::api::render_agent_settings(sample_policy())));
  EXPECT_EQ((*reply)["connected"], json::parse(R"(["claude", "claude"])"));
  EXPECT_EQ((*reply)["socket"], (dir / "api.sock").string());
  ASSERT_TRUE((*reply)["mcp"].is_string());
  // The path given for the bridge must exist on disk, as the user is meant to start it from there.
  EXPECT_TRUE(fs::exists((*reply)["mcp"].get<std::string>()));
}

TEST(AgentsCommands, SetStoresAndWritesAndDisconnectsOnlyWhenSwitchedOff) {
  TempDir dir;
  ot::test::WindowlessApp app;
  auto state = state_in(dir);
  state->add_connected(state->next_connection_id(), "claude");
  app.state().manage(state);
  // The generation is the counter a disconnect raises; comparing it with this starting value shows
  // whether a command has cut the agents off.
  const std::uint64_t generation = state->generation();

  json policy = json::parse(ot::api::render_agent_settings(sample_policy()));
  auto reply = ot::test::invoke(app, ot::api::agents_set, "agents_set", {{"settings", policy}});
  ASSERT_TRUE(reply) << reply.error();
  // Success carries no data: the reply is a JSON null.
  EXPECT_EQ(*reply, nullptr);
  EXPECT_EQ(state->policy(), sample_policy());
  EXPECT_EQ(ot::api::read_agent_settings(read_file(dir / "agents.json")), sample_policy());
  EXPECT_EQ(state->generation(), generation) << "enabled stayed on: nobody is disconnected";
  EXPECT_TRUE(app.emitted().empty());

  policy["enabled"] = false;
  ASSERT_TRUE(ot::test::invoke(app, ot::api::agents_set, "agents_set", {{"settings", policy}}));
  // Going from on to off raises the counter by one, empties the list of connected names and sends
  // one event with the empty list.
  EXPECT_EQ(state->generation(), generation + 1);
  EXPECT_TRUE(state->connected_names().empty());
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].first, "agents-status");
  EXPECT_EQ(app.emitted()[0].second, json::parse(R"({"connected": []})"));

  // Already off: storing it again disconnects nobody.
  ASSERT_TRUE(ot::test::invoke(app, ot::api::agents_set, "agents_set", {{"settings", policy}}));
  EXPECT_EQ(state->generation(), generation + 1);
  EXPECT_EQ(app.emitted().size(), 1u);
}

// An edit made on a copy that is no longer current (an agent was approved or blocked since) is
// refused and changes nothing; one made on the current copy, or without a revision, is stored.
TEST(AgentsCommands, SetWithARevisionRefusesAnEditOfAStaleCopy) {
  TempDir dir;
  ot::test::WindowlessApp app;
  auto state = state_in(dir);
  app.state().manage(state);
  // Fetches the policy together with its revision, as a page would before editing. A failed call
  // is recorded and gives a null value instead of dereferencing an error.
  auto get = [&] {
    auto reply = ot::test::invoke(app, ot::api::agents_get, "agents_get");
    EXPECT_TRUE(reply);
    return reply ? *reply : json();
  };
  const json copy = get();
  // This change happens between the page's read and its write, so the revision in "copy" is out of
  // date from here on.
  state->update_policy([](ot::api::Settings& policy) {
    policy.blocked["bot|/bin/bot"] = ot::api::Blocked{"bot", "/bin/bot", 1};
  });
  json edited = copy["settings"];
  edited["defaultMode"] = "ask";
  // Stored blindly, this edit would drop the block on "bot", which the old copy does not contain.
  // The checks below show that neither the mode nor the block list changed and no file was
  // written.
  auto stale = ot::test::invoke(app, ot::api::agents_set, "agents_set",
                                {{"settings", edited}, {"revision", copy["revision"]}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), ot::api::kPolicyChanged);
  EXPECT_EQ(state->policy().default_mode, ot::api::Mode::Full);
  EXPECT_EQ(state->policy().blocked.size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "agents.json"));

  const json fresh = get();
  EXPECT_NE(fresh["revision"], copy["revision"]);
  // The edit starts again from the fresh settings, so the new mode is stored and the block is
  // carried along.
  edited = fresh["settings"];
  edited["defaultMode"] = "ask";
  ASSERT_TRUE(ot::test::invoke(app, ot::api::agents_set, "agents_set",
                               {{"settings", edited}, {"revision", fresh["revision"]}}));
  EXPECT_EQ(state->policy().default_mode, ot::api::Mode::Ask);
  EXPECT_EQ(state->policy().blocked.size(), 1u);

  // Without a revision the policy is replaced as sent, even where that removes entries.
  edited["blocked"] = json::object();
  ASSERT_TRUE(ot::test::invoke(app, ot::api::agents_set, "agents_set", {{"settings", edited}}));
  EXPECT_TRUE(state->policy().blocked.empty());
  // A revision of the wrong type, the string "1", is refused and not treated as if it were absent.
  EXPECT_FALSE(ot::test::invoke(app, ot::api::agents_set, "agents_set",
                                {{"settings", edited}, {"revision", "1"}}));
}

TEST(AgentsCommands, SetRefusesAnInvalidPolicyAndChangesNothing) {
  TempDir dir;
  ot::test::WindowlessApp app;
  auto state = state_in(dir, sample_policy());
  app.state().manage(state);
  // Each row breaks one rule: clients missing, a mode in the wrong case, a client without a mode,
  // a negative time, and a policy that is no object. The objects all say enabled false, so a
  // partly applied one would show up as a switch-off.
  const char* bad[] = {
      R"({"enabled": false, "defaultMode": "full"})",
      R"({"enabled": false, "defaultMode": "Full", "clients": {}})",
      R"({"enabled": false, "defaultMode": "full", "clients": {"k": {"name": "n", "program": "p"}}})",
      R"({"enabled": false, "defaultMode": "full", "clients": {}, "blocked": {"k": {"name": "n", "program": "p", "when": -1}}})",
      R"("full")",
  };
  for (const char* text : bad) {
    auto reply =
        ot::test::invoke(app, ot::api::agents_set, "agents_set", {{"settings", json::parse(text)}});
    ASSERT_FALSE(reply) << text;
    EXPECT_NE(reply.error().find("invalid args `settings` for command `agents_set`"),
              std::string::npos)
        << reply.error();
  }
  EXPECT_EQ(state->policy(), sample_policy());
  EXPECT_FALSE(fs::exists(dir / "agents.json"));
  // No event either: a refused policy must not disconnect anyone, even though it asked for agents
  // to be off.
  EXPECT_TRUE(app.emitted().empty());
}

TEST(AgentsCommands, AFailedWriteIsToldButTheSwitchOffHolds) {
  TempDir dir;
  // This plain file takes the place of the folder that agents.json should be in. A folder without
  // write permission would not do, as root may write there anyway.
  write_file(dir / "plain", "x");
  ot::test::WindowlessApp app;
  // The file's folder is a regular file: no one, root included, can write below it.
  auto state =
      std::make_shared<ApiState>("00", Settings{}, dir / "api.sock", dir / "plain" / "agents.json");
  state->add_connected(state->next_connection_id(), "claude");
  app.state().manage(state);
  json policy = json::parse(ot::api::render_agent_settings(Settings{}));
  policy["enabled"] = false;
  ot::test::StderrCapture capture(dir / "stderr");
  auto reply = ot::test::invoke(app, ot::api::agents_set, "agents_set", {{"settings", policy}});
  const std::string said = capture.finish();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("agents.json"), std::string::npos) << reply.error();
  // The failure is reported twice over: as the command's error and as exactly one line on standard
  // error.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // The policy in memory changes although the file could not be written. Turning agents off
  // therefore takes effect for this run, and the caller still learns that it was not saved.
  EXPECT_FALSE(state->policy().enabled);
  EXPECT_TRUE(state->connected_names().empty());
}

TEST(AgentsCommands, DisconnectBumpsTheGenerationAndTellsEveryPageEvenWithNobodyConnected) {
  TempDir dir;
  ot::test::WindowlessApp app;
  auto state = state_in(dir);
  app.state().manage(state);
  ASSERT_TRUE(ot::test::invoke(app, ot::api::agents_disconnect, "agents_disconnect"));
  // A new state counts from 0, so one disconnect gives 1.
  EXPECT_EQ(state->generation(), 1u);
  ASSERT_EQ(app.emitted().size(), 1u);
  // The event goes out with an empty list even though no name was removed, so a page showing old
  // names is corrected too.
  EXPECT_EQ(app.emitted()[0],
            (std::pair<std::string, json>{"agents-status", {{"connected", json::array()}}}));
  EXPECT_FALSE(fs::exists(dir / "agents.json")) << "nothing stored, nothing written";
}

}  // namespace
