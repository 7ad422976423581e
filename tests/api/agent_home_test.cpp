// An agent inside one of the application's terminals: the real --mcp bridge started from a real
// bash on a real PTY, whose home terminal the core verifies. Its own terminal is refused, a
// helper beside it is opened (by the page the test plays) and used, a helper busy with a program
// is passed over for commands, and the listings mark them all.
#include <gtest/gtest.h>

#include "api/agent_methods_fixture.hpp"

namespace {

using ot::test::json;
using namespace std::chrono_literals;

// A page that lists one session in term-1 and splits it for each create_terminal; the bridge
// runs in the home terminal with the given tool calls (ids from 11 on) and its replies are read
// back by id.
class Home : public ot::test::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    use_shell("/bin/bash");
    home = spawn("home");
    listed = {home};
    on_page("approve-client", [](const json&, const std::string&) {
      return json{{"result", {{"mode", "full"}}}};
    });
    on_page("list_sessions", [this](const json&, const std::string&) {
      std::lock_guard lock(listed_mutex);
      json terminals = json::array();
      for (auto id : listed) terminals.push_back({{"terminal", id}});
      return json{{"result", {{{"session", 1}, {"window", "term-1"}, {"terminals", terminals}}}}};
    });
    on_page("create_terminal", [this](const json&, const std::string&) {
      std::lock_guard lock(listed_mutex);
      const auto helper = spawn("helper-" + std::to_string(listed.size()));
      listed.push_back(helper);
      return json{{"result", {{"session", 1}, {"terminal", helper}}}};
    });
  }

  std::map<int, json> run_bridge(const std::vector<std::pair<std::string, json>>& calls) {
    std::string input = json{{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "initialize"},
                             {"params", {{"clientInfo", {{"name", "inside"}}}}}}
                            .dump() +
                        "\n";
    int n = 10;
    for (const auto& [tool, arguments] : calls) {
      input += json{{"jsonrpc", "2.0"},
                    {"id", ++n},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", arguments}}}}
                   .dump() +
               "\n";
    }
    ot::test::write_file(home_ / "in", input);
    type(home, "cd '" + home_.path().string() + "' && OMBREL_TERMINAL_ID=' " +
                   std::to_string(home) + "' OMBREL_WINDOW=term-1 OT_API_DIR='" +
                   dir_.path().string() +
                   "' '" OT_PROGRAM "' --mcp < in > out 2> err; echo bridge-$((1+1))\r");
    EXPECT_TRUE(out("home").wait_for("bridge-2", 60s)) << out("home").data();
    EXPECT_EQ(ot::test::read_file(home_ / "err"), "");
    std::map<int, json> replies;
    std::istringstream lines(ot::test::read_file(home_ / "out"));
    for (std::string line; std::getline(lines, line);) {
      auto reply = json::parse(line);
      replies[reply["id"].get<int>()] = reply["result"];
    }
    EXPECT_EQ(replies.size(), calls.size() + 1) << ot::test::read_file(home_ / "out");
    return replies;
  }

  std::uint32_t home = 0;
  std::mutex listed_mutex;
  std::vector<std::uint32_t> listed;
};

TEST_F(Home, TheBridgeInsideATerminalGetsHelpersAndNeverTypesIntoItsOwnTerminal) {
  auto replies = run_bridge({{"whoami", json::object()},
                             {"run_command", {{"terminal", home}, {"command", "true"}}},
                             {"run_command", {{"command", "echo helper-$((6*7))"}}},
                             {"send_input", {{"text", "echo typed-$((6*7))"}, {"enter", true}}},
                             {"list_sessions", json::object()},
                             {"nope", json::object()}});
  ASSERT_EQ(replies.size(), 7u);
  const json whoami = replies[11]["structuredContent"];
  EXPECT_EQ(whoami["client"], "inside");
  EXPECT_EQ(whoami["home_terminal"], home);
  EXPECT_EQ(whoami["home_session"], 1);
  EXPECT_EQ(whoami["home_window"], "term-1");
  EXPECT_TRUE(whoami["note"].get<std::string>().starts_with(
      "You are running inside Ombrel terminal home_terminal"));

  EXPECT_EQ(replies[12]["isError"], true);
  EXPECT_TRUE(replies[12]["content"][0]["text"].get<std::string>().starts_with(
      "that's the terminal you're running in"));

  const json ran = replies[13]["structuredContent"];
  ASSERT_TRUE(ran.contains("terminal")) << replies[13].dump();
  const auto helper = ran["terminal"].get<std::uint32_t>();
  EXPECT_NE(helper, home);
  EXPECT_EQ(ran["exit_code"], 0);
  EXPECT_EQ(ran["output"], "helper-42");
  // The helper splits the agent's own session, and the keyboard stays where it was.
  for (const auto& p : sent(ot::api::kApiEvent)) {
    if (p["method"] == "create_terminal") {
      EXPECT_EQ(p["params"], (json{{"session", 1}, {"window", "term-1"}, {"keep_focus", true}}));
    }
  }

  EXPECT_EQ(replies[14]["structuredContent"], (json{{"ok", true}, {"terminal", helper}}));
  EXPECT_TRUE(out("helper-1").wait_for("typed-42", ot::test::kWait));

  const json sessions = replies[15]["structuredContent"]["result"];
  EXPECT_EQ(sessions[0]["yours"], true);
  for (const auto& t : sessions[0]["terminals"]) {
    if (t["terminal"] == home) {
      EXPECT_EQ(t["yours"], true);
      EXPECT_EQ(t["note"], "you are running here: don't type into it");
    } else {
      EXPECT_EQ(t["opened_by_you"], true);
    }
  }
  EXPECT_EQ(replies[16]["content"][0]["text"], "unknown method: nope");
  EXPECT_EQ(replies[16]["isError"], true);
}

TEST_F(Home, RunCommandPassesOverABusyHelperWhileSendInputStaysWithTheLatest) {
  auto replies = run_bridge({// Opens the first helper and leaves a real sleep in its foreground.
                             {"run_command", {{"command", "sleep 120"}, {"timeout_s", 1}}},
                             {"run_command", {{"command", "echo second-$((6*7))"}}},
                             // Both helpers known, the latest idle: no third one.
                             {"run_command", {{"command", "echo third-$((6*7))"}}},
                             {"send_input", {{"text", "echo typed-$((6*7))"}, {"enter", true}}}});
  ASSERT_EQ(replies.size(), 5u);
  const json sleeping = replies[11]["structuredContent"];
  ASSERT_EQ(sleeping["finished"], false) << replies[11].dump();
  const auto busy = sleeping["terminal"].get<std::uint32_t>();
  EXPECT_FALSE(
      ot::terminals::ptys_busy(*ptys_, std::nullopt, std::vector<std::uint32_t>{busy}).empty())
      << "the sleep should still hold the first helper";

  const json second = replies[12]["structuredContent"];
  ASSERT_TRUE(second.contains("terminal")) << replies[12].dump();
  const auto idle = second["terminal"].get<std::uint32_t>();
  EXPECT_NE(idle, busy);
  EXPECT_NE(idle, home);
  EXPECT_EQ(second["output"], "second-42");
  EXPECT_EQ(replies[13]["structuredContent"]["terminal"], idle) << replies[13].dump();
  EXPECT_EQ(replies[13]["structuredContent"]["output"], "third-42");
  {
    std::lock_guard lock(listed_mutex);
    EXPECT_EQ(listed, (std::vector<std::uint32_t>{home, busy, idle}));
  }
  EXPECT_EQ(replies[14]["structuredContent"], (json{{"ok", true}, {"terminal", idle}}));
  EXPECT_TRUE(out("helper-2").wait_for("typed-42", ot::test::kWait));
  EXPECT_EQ(out("helper-1").data().find("-42"), std::string::npos) << out("helper-1").data();
}

}  // namespace
