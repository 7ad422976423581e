// The MCP bridge's framing and its answers, with the control API played by a recorder; and the
// real program's --mcp mode fed lines on a pipe, with no application to reach.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/mcp_server.hpp"
#include "api/mcp_tools.hpp"
#include "core/version.hpp"
#include "platform/unix_socket.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Feeds request lines to the MCP bridge and compares the reply lines, first in this process and
// then through the real program. In the first half the bridge calls a recorder in place of the
// application, so a test sets the answer, sends a line and sees both the reply and the call made
// of it. In the second half the program runs with --mcp on files or pipes, with its data and
// socket folders inside a temporary folder so that it cannot reach a running application. Those
// tests judge its output, its exit status, its time or its memory.
struct Recorder {
  std::vector<json> calls;
  // Read at each call, so a test can change it between two requests to the same bridge. An
  // unexpected value plays a failing call.
  std::expected<json, std::string> answer = json::object();
  // The callback keeps a pointer to this recorder, so the recorder must outlive the bridge and
  // stay where it is. Without a client name the bridge takes one from initialize.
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
  // After a missing reply the caller gets a null value and can go on to its own checks;
  // dereferencing the empty optional would be undefined.
  return line ? json::parse(*line) : json();
}

TEST(McpBridge, LinesThatGetNoReply) {
  Recorder r;
  auto bridge = r.bridge();
  // Four kinds of line are covered: blank ones, broken JSON, JSON that is no object (a batch array
  // or a number) and objects without an id. The last is a tools/call, and the empty call list
  // shows that without an id it is not run either.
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
  // An id that is present but null still makes this a request with a reply, unlike a line with no
  // id at all. The text comparison also fixes the key order, which is sorted and not the order of
  // the request.
  EXPECT_EQ(*bridge.answer_line(R"({"id":null,"method":"ping"})"),
            R"({"id":null,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(
      *bridge.answer_line(R"({"method":"resources/list","id":"a"})"),
      R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":"a","jsonrpc":"2.0"})");
  // A missing method is handled as an empty name, so the message ends after the colon and the
  // space.
  EXPECT_EQ(answer(bridge, {{"id", 3}})["error"]["message"], "method not found: ");
}

// Nesting past the limit is no JSON the bridge reads; an id that isn't a string, a number or
// null is never copied into a reply.
TEST(McpBridge, DeepNestingGetsNoReplyAndIdsThatAreNotPlainAreInvalidRequests) {
  // Puts a number inside the given count of arrays: nested(2) is "[[1]]".
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + "1" +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  const std::string invalid =
      R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})";
  // An empty reply means the line is ignored; a text means exactly that line is sent, be it a
  // result or an error.
  struct Case {
    std::string line;
    std::optional<std::string> reply;
  };
  // The request object is one level: params nested 63 deep reach the limit exactly.
  const std::vector<Case> cases = {
      {R"({"id":)" + nested(60'000) + R"(,"method":"ping"})", std::nullopt},
      {R"({"id":1,"method":"ping","params":)" + nested(64) + "}", std::nullopt},
      {R"({"id":1,"method":"ping","params":)" + nested(63) + "}",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":[1],"method":"ping"})", invalid},
      {R"({"id":{"a":1},"method":"tools/call","params":{"name":"whoami"}})", invalid},
      {R"({"id":false,"method":"ping"})", invalid},
      {R"({"id":2.5,"method":"ping"})", R"({"id":2.5,"jsonrpc":"2.0","result":{}})"},
  };
  Recorder r;
  auto bridge = r.bridge();
  // The message is cut to 60 characters because the first line is over 120,000 long.
  for (const auto& c : cases)
    EXPECT_EQ(bridge.answer_line(c.line), c.reply) << c.line.substr(0, 60);
  // The tools/call row had a known tool name, but its object id stops it before any call is made.
  EXPECT_TRUE(r.calls.empty());
}

TEST(McpBridge, InitializeVersionsInstructionsAndTheClientName) {
  Recorder r;
  auto bridge = r.bridge();
  auto reply = answer(bridge, {{"id", 1}, {"method", "initialize"}});
  // This is the version offered when the client names none; the older one requested below is
  // answered with the same older one.
  EXPECT_EQ(reply["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(reply["result"]["serverInfo"],
            (json{{"name", "ombrel-terminal"}, {"version", ot::core::app_version()}}));
  EXPECT_EQ(reply["result"]["capabilities"], (json{{"tools", json::object()}}));
  EXPECT_EQ(reply["result"]["instructions"], ot::api::mcp_instructions());
  // Initialize gave no name, so the general one is used.
  EXPECT_EQ(bridge.client(), "MCP client");

  // An empty name leaves the choice to a later initialize; the first real name stays.
  Recorder r2;
  // Three initialize requests follow on one bridge, named "", "claude-code" and "other". The empty
  // one is passed over, the second is taken and the third no longer changes anything.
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
  // A name given at construction wins over the one in initialize. The recorded call proves that it
  // is also the name sent on, and that the tool whoami becomes the method status with empty
  // parameters.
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
  // A result is given twice: as structured content and as the same JSON in text form, indented by
  // two spaces. A success has no isError member at all, not even a false one.
  EXPECT_EQ(ok["result"]["structuredContent"], (json{{"ok", true}}));
  EXPECT_EQ(ok["result"]["content"],
            json::parse(R"([{"type":"text","text":"{\n  \"ok\": true\n}"}])"));
  EXPECT_FALSE(ok["result"].contains("isError"));
  EXPECT_EQ(r.calls.back()["params"], (json{{"session", 2}}));

  // Structured content has to be an object in MCP, so a list is wrapped as {"result": [1, 2]}.
  r.answer = json::array({1, 2});
  auto list = answer(
      bridge, {{"id", 2}, {"method", "tools/call"}, {"params", {{"name", "list_sessions"}}}});
  EXPECT_EQ(list["result"]["structuredContent"], (json{{"result", {1, 2}}}));

  // A failed call is still a result, marked with isError, and not a protocol error like the
  // unknown method of an earlier test. A tool name the bridge does not know is passed on
  // unchanged, and the refusal comes from the other side.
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
  // The order is compared too, so a new tool must be added here at its place in the list.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "whoami", "list_sessions", "create_session", "create_terminal", "run_command",
                "send_input", "read_terminal", "rename", "focus", "close", "set_theme",
                "list_recent_sessions", "reopen_session", "resume_claude_sessions"}));
  // Gives null for a name that is not listed, so the comparison that follows fails instead of
  // reading past the end.
  auto by_name = [&](const std::string& name) {
    for (const auto& t : tools) {
      if (t["name"] == name) return t;
    }
    return json();
  };
  EXPECT_EQ(by_name("whoami")["inputSchema"],
            (json{{"type", "object"}, {"properties", json::object()}}));
  // A tool whose arguments are all optional leaves "required" out instead of giving an empty list.
  EXPECT_FALSE(by_name("focus")["inputSchema"].contains("required"));
  EXPECT_EQ(by_name("read_terminal")["inputSchema"]["required"], json::array({"terminal"}));
  // The two tools that type describe their terminal argument in the same way, and read_terminal
  // describes it differently; a shared change of the text has to keep that split.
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
  // Six lines, of which three have an id outside an array and get a reply. The tools/list line
  // ends in CR LF, so the CR must not spoil its JSON. After the last line the input ends, which
  // lets the program finish.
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
  // The lower bound shows that the program keeps trying for a while before it reports the
  // application as not reachable; the upper one catches a run that hangs.
  EXPECT_GE(took, std::chrono::seconds(19));
  EXPECT_LT(took, std::chrono::seconds(40));
  std::ifstream out(dir / "out");
  std::vector<json> replies;
  for (std::string line; std::getline(out, line);) replies.push_back(json::parse(line));
  // Initialize, the tool list and the failed call, in the order they were sent; the notification,
  // the broken line and the batch leave no trace.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["id"], 1);
  EXPECT_EQ(replies[1]["result"]["tools"].size(), 14u);
  EXPECT_EQ(replies[2]["result"]["isError"], true);
  EXPECT_TRUE(replies[2]["result"]["content"][0]["text"].get<std::string>().starts_with(
      "Ombrel Terminal isn't reachable ("));
  EXPECT_EQ(ot::test::read_file(dir / "err"), "");
  // An application started by the bridge would have been given this folder, so its absence shows
  // that none ran.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// One line that never ends: the bridge keeps no more than the bound of it, says why it stops,
// and stops.
TEST(McpProgram, ALineWithoutItsEndStopsTheBridgeAtTheBound) {
  ::signal(SIGPIPE, SIG_IGN);
  ot::test::TempDir dir;
  int in[2];
  int out[2];
  // Close-on-exec matters for the ending: if the program inherited the writing end of its own
  // input, it could never see that input end. The copies that dup2 puts on 0 and 1 do not carry
  // the flag and stay open.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string data = "OT_DATA_DIR=" + (dir / "data").string();
  const std::string api = "OT_API_DIR=" + (dir / "api").string();
  const pid_t bridge = ::fork();
  if (bridge == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    char* argv[] = {const_cast<char*>(OT_PROGRAM), const_cast<char*>("--mcp"), nullptr};
    // The environment holds these two variables and nothing else, so no setting of the person
    // running the tests reaches the program.
    char* envp[] = {const_cast<char*>(data.c_str()), const_cast<char*>(api.c_str()), nullptr};
    // A build beside the tests may be relinking the program for a moment.
    for (int tries = 0; tries < 100; ++tries) {
      ::execve(OT_PROGRAM, argv, envp);
      // Only a busy program file is worth another try, for at most 100 times 0.1 s. Any other
      // failure leaves the loop and ends the child with 127, which the status check below reports.
      if (errno != ETXTBSY) break;
      ::usleep(100'000);
    }
    ::_exit(127);
  }
  // The parent then drops its copies of the child's ends. Otherwise a write would not fail after
  // the bridge has gone, and the read loop would wait for an end that never comes.
  ASSERT_GT(bridge, 0);
  ::close(in[0]);
  ::close(out[1]);
  // 128 MiB without a line feed, or as much as the bridge takes before it stops reading.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 128; ++i) {
    pollfd writable{in[1], POLLOUT, 0};
    // Poll also returns 1 when the reader has gone, and the write then fails. SIGPIPE is ignored,
    // so that failure is an error code that ends the loop and not the death of the test program.
    ASSERT_EQ(::poll(&writable, 1, 20'000), 1) << "the bridge stopped reading but lives on";
    if (::write(in[1], chunk.data(), chunk.size()) < 0) break;
  }
  ::close(in[1]);
  std::string replies;
  for (;;) {
    pollfd readable{out[0], POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 20'000), 1) << "the bridge never ended";
    char buffer[4096];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    // Zero is the end of the output, reached when the bridge has exited and its end of the pipe is
    // closed.
    if (got <= 0) break;
    replies.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  // wait4 also reports the memory peak of this one child, apart from that of other children of the
  // test program.
  ASSERT_EQ(::wait4(bridge, &status, 0, &usage), bridge);
  // Stopping at the bound is an orderly end with status 0, after one error line whose id is null
  // because the request was never read whole.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(
      replies,
      R"({"error":{"code":-32700,"message":"request line longer than 1000000 bytes"},"id":null,"jsonrpc":"2.0"})"
      "\n");
  // Kilobytes: the program starts in about 52 MiB; the line it was sent is far more than the rest.
  EXPECT_LT(usage.ru_maxrss, 100 * 1024);
}

// In a folder others can write to, another user may have made api.sock and api.token first: the
// bridge tells no command to such a socket and reports the app as not reachable.
TEST(McpProgram, ASocketOrTokenOfAnotherUserIsNotTheApp) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  // The flag decides which of the two belongs to the other user: true gives the socket to nobody,
  // false leaves the socket with root. The token is written by nobody in both cases.
  struct Case {
    bool socket_theirs;
    std::string why;
  };
  for (const Case& c : {Case{true, "api.sock is served by another user"},
                        Case{false, "api.token belongs to another user"}}) {
    SCOPED_TRACE(c.why);
    ot::test::TempDir dir;
    // Anyone may create files here, as in /tmp; the child needs that after it has given up root.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const auto socket_path = dir / "api.sock";
    const pid_t impostor = ::fork();
    if (impostor == 0) {
      // The socket is served by whoever made it listen; the token file belongs to nobody.
      std::optional<ot::platform::UnixListener> listener;
      // Bound while still root, so that in the second case the socket passes as the user's own and
      // only the token gives the impostor away.
      if (!c.socket_theirs) listener.emplace(*ot::platform::UnixListener::bind(socket_path, 0666));
      // The order is forced: once setuid has succeeded, the process may no longer change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(3);
      }
      if (c.socket_theirs) {
        auto bound = ot::platform::UnixListener::bind(socket_path, 0666);
        if (!bound) ::_exit(4);
        listener.emplace(std::move(*bound));
      }
      // Written last, because the parent takes this file as the sign that the socket is already
      // listening.
      ot::test::write_file(dir / "api.token", "planted\n");
      for (;;) {
        auto connection = listener->accept();
        if (!connection) ::_exit(5);
        std::string heard;
        char chunk[4096];
        for (;;) {
          auto got = ot::platform::receive_some(*connection, chunk, sizeof chunk, 10'000ms);
          if (!got || !*got || **got == 0) break;
          heard.append(chunk, **got);
          // Each byte received is kept, even of an unfinished line, so the parent can tell whether
          // anything was said to this socket.
          std::ofstream(dir / "heard", std::ios::app).write(chunk, **got);
          // One read may hold several requests or part of one; whole lines are answered and the
          // rest waits for more bytes. The answers look like success, so a bridge that did talk to
          // this socket would return a result and not the error expected below.
          for (auto end = heard.find('\n'); end != std::string::npos; end = heard.find('\n')) {
            const json request = json::parse(heard.substr(0, end), nullptr, false);
            heard.erase(0, end + 1);
            const json id = request.is_object() ? request.value("id", json()) : json();
            (void)ot::platform::send_all(
                *connection, json{{"id", id}, {"result", {{"client", "impostor"}}}}.dump() + "\n",
                5000ms);
          }
        }
      }
    }
    ASSERT_GT(impostor, 0);
    // Kills and reaps the child when the round ends, including when a failed ASSERT leaves early.
    // It is declared after the folder and so destroyed first, which stops the child before its
    // files are removed.
    struct Reap {
      pid_t pid;
      ~Reap() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{impostor};
    // A child that failed to give up root or to bind has exited without a token; the wait then
    // ends after 10 s and the ASSERT reports it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(dir / "api.token") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "api.token"));

    ot::test::write_file(dir / "in",
                         "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"whoami\"}}\n");
    const std::string command =
        "cd " + dir.path().string() + " && OT_DATA_DIR=" + (dir / "data").string() +
        " OT_API_DIR=" + dir.path().string() + " '" OT_PROGRAM "' --mcp < in > out 2> err";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const json reply = json::parse(ot::test::read_file(dir / "out"));
    EXPECT_EQ(reply["result"]["isError"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["content"][0]["text"],
              "Ombrel Terminal isn't reachable (" + c.why + "). Is it installed and running?");
    // The child creates this file only when bytes arrive, so empty text means that the bridge
    // connected to nothing it would speak to and sent no command.
    EXPECT_EQ(ot::test::read_file(dir / "heard"), "");
  }
}

}  // namespace
