// The MCP bridge's framing and its answers, with the control API played by a recorder; and the
// real program's --mcp mode fed lines on a pipe, with no application to reach.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api/mcp_server.hpp"
#include "api/mcp_tools.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;

struct Recorder {
  std::vector<json> calls;
  std::expected<json, std::string> answer = json::object();
  ot::api::McpBridge bridge(std::optional<std::string> client = std::nullopt) {
    return ot::api::McpBridge(
        std::move(client),
        [this](const std::string& name, const std::string& method, const json& params) {
          calls.push_back({{"client", name}, {"method", method}, {"params", params}});
          return answer;
        });
  }
};

json answer(ot::api::McpBridge& bridge, const json& request) {
  auto line = bridge.answer_line(request.dump());
  EXPECT_TRUE(line) << request.dump();
  return line ? json::parse(*line) : json();
}

TEST(McpBridge, LinesThatGetNoReply) {
  Recorder r;
  auto bridge = r.bridge();
  for (std::string line : {"", "   ", "{not json", "[{\"id\":1,\"method\":\"ping\"}]", "5",
                           "{\"method\":\"notifications/initialized\"}",
                           "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{}}"}) {
    EXPECT_FALSE(bridge.answer_line(line)) << line;
  }
  EXPECT_TRUE(r.calls.empty());
}

TEST(McpBridge, RepliesKeepTheIdSortKeysAndRefuseUnknownMethods) {
  Recorder r;
  auto bridge = r.bridge();
  EXPECT_EQ(*bridge.answer_line(R"({"id":null,"method":"ping"})"),
            R"({"id":null,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(
      *bridge.answer_line(R"({"method":"resources/list","id":"a"})"),
      R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":"a","jsonrpc":"2.0"})");
  EXPECT_EQ(answer(bridge, {{"id", 3}})["error"]["message"], "method not found: ");
}

TEST(McpBridge, InitializeVersionsInstructionsAndTheClientName) {
  Recorder r;
  auto bridge = r.bridge();
  auto reply = answer(bridge, {{"id", 1}, {"method", "initialize"}});
  EXPECT_EQ(reply["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(reply["result"]["serverInfo"],
            (json{{"name", "ombrel-terminal"}, {"version", "0.1.5"}}));
  EXPECT_EQ(reply["result"]["capabilities"], (json{{"tools", json::object()}}));
  EXPECT_EQ(std::string(ot::api::kMcpInstructions).size(), 997u);
  EXPECT_EQ(reply["result"]["instructions"], ot::api::kMcpInstructions);
  EXPECT_EQ(bridge.client(), "MCP client");

  // An empty name leaves the choice to a later initialize; the first real name stays.
  Recorder r2;
  auto named = r2.bridge();
  auto older = answer(
      named, {{"id", 1},
              {"method", "initialize"},
              {"params", {{"protocolVersion", "2024-11-05"}, {"clientInfo", {{"name", ""}}}}}});
  EXPECT_EQ(older["result"]["protocolVersion"], "2024-11-05");
  answer(named, {{"id", 2},
                 {"method", "initialize"},
                 {"params", {{"clientInfo", {{"name", "claude-code"}}}}}});
  answer(named,
         {{"id", 3}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "other"}}}}}});
  EXPECT_EQ(named.client(), "claude-code");

  Recorder r3;
  auto fixed = r3.bridge("from-env");
  answer(fixed,
         {{"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "x"}}}}}});
  answer(fixed, {{"id", 2}, {"method", "tools/call"}, {"params", {{"name", "whoami"}}}});
  EXPECT_EQ(r3.calls.at(0),
            (json{{"client", "from-env"}, {"method", "status"}, {"params", json::object()}}));
}

TEST(McpBridge, ToolCallsBecomeResultsAndFailuresStayResults) {
  Recorder r;
  auto bridge = r.bridge();
  r.answer = json{{"ok", true}};
  auto ok = answer(bridge, {{"id", 1},
                            {"method", "tools/call"},
                            {"params", {{"name", "focus"}, {"arguments", {{"session", 2}}}}}});
  EXPECT_EQ(ok["result"]["structuredContent"], (json{{"ok", true}}));
  EXPECT_EQ(ok["result"]["content"],
            json::parse(R"([{"type":"text","text":"{\n  \"ok\": true\n}"}])"));
  EXPECT_FALSE(ok["result"].contains("isError"));
  EXPECT_EQ(r.calls.back()["params"], (json{{"session", 2}}));

  r.answer = json::array({1, 2});
  auto list = answer(
      bridge, {{"id", 2}, {"method", "tools/call"}, {"params", {{"name", "list_sessions"}}}});
  EXPECT_EQ(list["result"]["structuredContent"], (json{{"result", {1, 2}}}));

  r.answer = std::unexpected(std::string("unknown method: nope"));
  auto failed =
      answer(bridge, {{"id", 3}, {"method", "tools/call"}, {"params", {{"name", "nope"}}}});
  EXPECT_EQ(
      failed["result"],
      json::parse(R"({"content":[{"type":"text","text":"unknown method: nope"}],"isError":true})"));
  EXPECT_EQ(r.calls.back()["method"], "nope");
}

TEST(McpTools, FourteenToolsInOrderWithTheirSchemas) {
  const json tools = ot::api::mcp_tools();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "whoami", "list_sessions", "create_session", "create_terminal", "run_command",
                "send_input", "read_terminal", "rename", "focus", "close", "set_theme",
                "list_recent_sessions", "reopen_session", "resume_claude_sessions"}));
  auto by_name = [&](const std::string& name) {
    for (const auto& t : tools) {
      if (t["name"] == name) return t;
    }
    return json();
  };
  EXPECT_EQ(by_name("whoami")["inputSchema"],
            (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_FALSE(by_name("focus")["inputSchema"].contains("required"));
  EXPECT_EQ(by_name("read_terminal")["inputSchema"]["required"], json::array({"terminal"}));
  EXPECT_EQ(by_name("run_command")["inputSchema"]["properties"]["terminal"],
            by_name("send_input")["inputSchema"]["properties"]["terminal"]);
  EXPECT_NE(by_name("read_terminal")["inputSchema"]["properties"]["terminal"],
            by_name("run_command")["inputSchema"]["properties"]["terminal"]);
  EXPECT_FALSE(
      by_name("create_session")["inputSchema"]["properties"]["sandbox"]["properties"].contains(
          "kind"));
  // The control keys are written out, not sent as control characters.
  const std::string send = by_name("send_input")["description"];
  EXPECT_NE(send.find("\\u0003 = Ctrl-C, \\u0004 = Ctrl-D, \\u001b = Esc."), std::string::npos);
  EXPECT_EQ(ot::api::mcp_tools(), tools);
}

// The real program: no reply to what gets none, no application started in an isolated run, and
// nothing on standard error.
TEST(McpProgram, PipedLinesInAnIsolatedRun) {
  ot::test::TempDir dir;
  const std::string input =
      "{\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
      "{\"method\":\"notifications/initialized\"}\n"
      "not json\n"
      "[{\"id\":9,\"method\":\"ping\"}]\n"
      "{\"id\":2,\"method\":\"tools/list\"}\r\n"
      "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"whoami\"}}\n";
  ot::test::write_file(dir / "in", input);
  const std::string command =
      "cd " + dir.path().string() + " && OT_DATA_DIR=" + (dir / "data").string() +
      " OT_API_DIR=" + (dir / "api").string() + " '" OT_PROGRAM "' --mcp < in > out 2> err";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(19));
  EXPECT_LT(took, std::chrono::seconds(40));
  std::ifstream out(dir / "out");
  std::vector<json> replies;
  for (std::string line; std::getline(out, line);) replies.push_back(json::parse(line));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["id"], 1);
  EXPECT_EQ(replies[1]["result"]["tools"].size(), 14u);
  EXPECT_EQ(replies[2]["result"]["isError"], true);
  EXPECT_TRUE(replies[2]["result"]["content"][0]["text"].get<std::string>().starts_with(
      "Ombrel Terminal isn't reachable ("));
  EXPECT_EQ(ot::test::read_file(dir / "err"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

}  // namespace
