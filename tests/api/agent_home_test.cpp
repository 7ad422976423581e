// An agent inside one of the application's terminals: the real --mcp bridge started from a real
// bash on a real PTY, whose home terminal the core verifies. Its own terminal is refused, a
// helper beside it is opened (by the page the test plays) and used, and the listings mark both.
#include <gtest/gtest.h>

#include "api/agent_methods_fixture.hpp"

namespace {

using ot::test::json;
using namespace std::chrono_literals;

class Home : public ot::test::AgentFixture {};

TEST_F(Home, TheBridgeInsideATerminalGetsHelpersAndNeverTypesIntoItsOwnTerminal) {
  use_shell("/bin/bash");
  const auto home = spawn("home");
  std::vector<std::uint32_t> listed = {home};
  std::mutex listed_mutex;
  on_page("approve-client", [](const json&, const std::string&) {
    return json{{"result", {{"mode", "full"}}}};
  });
  on_page("list_sessions", [&](const json&, const std::string&) {
    std::lock_guard lock(listed_mutex);
    json terminals = json::array();
    for (auto id : listed) terminals.push_back({{"terminal", id}});
    return json{{"result", {{{"session", 1}, {"window", "term-1"}, {"terminals", terminals}}}}};
  });
  on_page("create_terminal", [&](const json&, const std::string&) {
    const auto helper = spawn("helper");
    std::lock_guard lock(listed_mutex);
    listed.push_back(helper);
    return json{{"result", {{"session", 1}, {"terminal", helper}}}};
  });

  auto call = [n = 10](const std::string& tool, json arguments = json::object()) mutable {
    return json{{"jsonrpc", "2.0"},
                {"id", ++n},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}}}}
        .dump();
  };
  std::string input = json{{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "initialize"},
                           {"params", {{"clientInfo", {{"name", "inside"}}}}}}
                          .dump() +
                      "\n";
  input += call("whoami") + "\n";
  input += call("run_command", {{"terminal", home}, {"command", "true"}}) + "\n";
  input += call("run_command", {{"command", "echo helper-$((6*7))"}}) + "\n";
  input += call("send_input", {{"text", "echo typed-$((6*7))"}, {"enter", true}}) + "\n";
  input += call("list_sessions") + "\n";
  input += call("nope") + "\n";
  ot::test::write_file(home_ / "in", input);

  type(home, "cd '" + home_.path().string() + "' && OMBREL_TERMINAL_ID=' " + std::to_string(home) +
                 "' OMBREL_WINDOW=term-1 OT_API_DIR='" + dir_.path().string() +
                 "' '" OT_PROGRAM "' --mcp < in > out 2> err; echo bridge-$((1+1))\r");
  ASSERT_TRUE(out("home").wait_for("bridge-2", 60s)) << out("home").data();
  EXPECT_EQ(ot::test::read_file(home_ / "err"), "");

  std::map<int, json> replies;
  std::istringstream lines(ot::test::read_file(home_ / "out"));
  for (std::string line; std::getline(lines, line);) {
    auto reply = json::parse(line);
    replies[reply["id"].get<int>()] = reply["result"];
  }
  ASSERT_EQ(replies.size(), 7u) << ot::test::read_file(home_ / "out");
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
  EXPECT_TRUE(out("helper").wait_for("typed-42", ot::test::kWait));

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

}  // namespace
