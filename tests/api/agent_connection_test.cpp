// The control API's protocol over the real socket of a real publication, with the page played
// by a windowless application answering through the real api_reply command.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/agent_protocol.hpp"
#include "api/agents_commands.hpp"
#include "api/page_requests.hpp"
#include "api/publish.hpp"
#include "platform/pty.hpp"
#include "platform/unix_socket.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"
#include "terms/terms_flag.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ot::platform::SocketFd;

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    ot::terms::set_terms_accepted(true);
    app_.add_window(std::make_shared<ot::test::PlainWindow>("term-1", true));
    auto published = ot::api::publish_control_api_in(dir_.path(), &app_, nullptr);
    ASSERT_TRUE(published) << published.error();
    state_ = *published;
    app_.state().manage(state_);
  }

  // The connections end once the test's sockets close; the application must outlive them.
  void TearDown() override {
    for (int i = 0; i < 500 && !state_->connected_names().empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
  }

  SocketFd connect() {
    auto socket = ot::platform::connect_unix_socket(dir_ / "api.sock", 5000ms);
    EXPECT_TRUE(socket) << socket.error();
    return std::move(*socket);
  }
  static void send(const SocketFd& socket, const std::string& bytes) {
    ASSERT_TRUE(ot::platform::send_all(socket, bytes, 5000ms));
  }
  // The next reply, or none when the connection ended (or nothing came) first. Replies of
  // pipelined requests may arrive together: what follows a line waits for the next call.
  std::optional<json> reply(const SocketFd& socket, std::chrono::milliseconds wait = 5000ms) {
    auto& reader = readers_[socket.get()];
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!reader.next_line_ready()) {
      char chunk[65536];
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto got = ot::platform::receive_some(socket, chunk, sizeof chunk, left);
      if (!got || !*got || **got == 0) {
        // A peer that closes with some of what we sent still unread resets the connection
        // instead: it ended all the same.
        last_ended_ = got ? *got && **got == 0
                          : got.error().ends_with(std::generic_category().message(ECONNRESET));
        return std::nullopt;
      }
      reader.bytes.append(chunk, **got);
    }
    return json::parse(reader.take());
  }
  bool ended(const SocketFd& socket) {
    last_ended_ = false;
    return !reply(socket) && last_ended_;
  }
  struct Buffered {
    std::string bytes;
    bool next_line_ready() const { return bytes.find('\n') != std::string::npos; }
    std::string take() {
      const std::size_t end = bytes.find('\n');
      std::string line = bytes.substr(0, end);
      bytes.erase(0, end + 1);
      return line;
    }
  };
  std::map<int, Buffered> readers_;
  bool last_ended_ = false;
  std::string hello_line(const std::string& client) const {
    return json{{"method", "hello"},
                {"id", 1},
                {"params", {{"token", state_->token()}, {"client", client}}}}
               .dump() +
           "\n";
  }
  // Says hello and answers the approval the page is asked with `answer`.
  std::optional<json> hello_answered(const SocketFd& socket, const std::string& client,
                                     const json& answer, json* asked = nullptr) {
    const std::size_t before = app_.emitted_to().size();
    send(socket, hello_line(client));
    EXPECT_TRUE(app_.wait_emitted_to(before, 5000ms)) << "the page was never asked";
    const auto sent = app_.emitted_to();
    if (sent.size() <= before) return std::nullopt;
    if (asked) *asked = sent[before].payload;
    json args = {{"req", sent[before].payload["req"]}, {"result", answer}};
    EXPECT_TRUE(ot::test::invoke(app_, ot::api::api_reply, "api_reply", args));
    return reply(socket);
  }

  ot::test::TempDir dir_;
  ot::test::WindowlessApp app_;
  std::shared_ptr<ot::api::ApiState> state_;
};

TEST_F(Protocol, FramingRepliesInOrderWithSortedKeysAndSurvivesAPauseMidLine) {
  auto socket = connect();
  send(socket, "{}\n{\"id\":7,\"method\":\"list\"}\nnot json\n");
  const std::string say_hello = "say hello first (with the token from api.token)";
  EXPECT_EQ(reply(socket)->dump(), "{\"error\":\"" + say_hello + "\",\"id\":null}");
  EXPECT_EQ(reply(socket)->dump(), "{\"error\":\"" + say_hello + "\",\"id\":7}");
  EXPECT_EQ(reply(socket)->dump(), R"({"error":"invalid JSON","id":null})");
  // Longer than the read time-out: the first half waits for the second.
  send(socket, "{\"id\":\"a\",");
  std::this_thread::sleep_for(700ms);
  send(socket, "\"method\":\"x\"}\n");
  EXPECT_EQ((*reply(socket))["id"], "a");
}

// Connections that never say hello give their places under the bound up, so agents that come
// later are served; the one over the bound is told why in one line and nothing after it.
TEST_F(Protocol, ConnectionsThatNeverSayHelloGiveTheirPlacesUpAndTheOneOverTheBoundGetsOneLine) {
  // An agent that said hello at once keeps its connection past the time for a hello.
  auto agent = connect();
  ASSERT_TRUE(hello_answered(agent, "early", {{"mode", "full"}}));
  std::vector<SocketFd> silent;
  for (std::size_t i = 1; i < ot::api::kMaxAgentConnections; ++i) silent.push_back(connect());

  auto over = connect();
  std::string everything;
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < until;) {
    char chunk[4096];
    auto got = ot::platform::receive_some(over, chunk, sizeof chunk, 1000ms);
    ASSERT_TRUE(got) << got.error();
    if (*got && **got == 0) break;
    if (*got) everything.append(chunk, **got);
  }
  EXPECT_EQ(everything,
            "{\"error\":\"Ombrel Terminal has too many agent connections open; close one and try "
            "again.\",\"id\":null}\n");

  const std::string told_to_say_hello =
      "{\"error\":\"say hello first (with the token from api.token)\",\"id\":null}";
  for (const SocketFd& socket : silent) {
    auto told = reply(socket, 20s);
    ASSERT_TRUE(told) << "a connection that said nothing was kept";
    EXPECT_EQ(told->dump(), told_to_say_hello);
    EXPECT_TRUE(ended(socket));
  }
  auto late = connect();
  auto answered = hello_answered(late, "late", {{"mode", "full"}});
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["result"]["client"], "late");
  send(agent, "{\"id\":9,\"method\":\"x\"}\n");
  EXPECT_EQ((*reply(agent))["error"], "unknown method: x");
}

// A line nested far past the limit once crashed the whole app; a request's id that is an array
// or object was copied into the reply. Both get the ordinary refusal and the connection goes on.
TEST_F(Protocol, DeepNestingAndIdsThatAreNotPlainValuesAreRefusedAndTheConnectionGoesOn) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + "1" +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  const auto objects = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
  };
  const std::string say_hello = "say hello first (with the token from api.token)";
  const std::string refused = R"({"error":"invalid JSON","id":null})";
  struct Case {
    std::string line;
    std::string answer;
  };
  // The request object is one level: params nested 63 deep reach the limit exactly.
  const std::vector<Case> cases = {
      {R"({"id":)" + nested(60'000) + R"(,"method":"x"})", refused},
      {R"({"method":"x","params":)" + objects(60'000) + "}", refused},
      {R"({"id":5,"method":"x","params":)" + nested(63) + "}",
       "{\"error\":\"" + say_hello + "\",\"id\":5}"},
      {R"({"id":6,"method":"x","params":)" + nested(64) + "}", refused},
      {R"({"id":[7],"method":"x"})", refused},
      {R"({"id":{"a":8},"method":"x"})", refused},
      {R"({"id":true,"method":"x"})", refused},
      {R"({"id":"9","method":"x"})", "{\"error\":\"" + say_hello + "\",\"id\":\"9\"}"},
  };
  auto socket = connect();
  for (const auto& c : cases) {
    send(socket, c.line + "\n");
    auto answered = reply(socket);
    ASSERT_TRUE(answered) << c.line.substr(0, 80);
    EXPECT_EQ(answered->dump(), c.answer) << c.line.substr(0, 80);
  }
  // The same connection still answers, and a new one is served.
  send(socket, "{\"id\":10,\"method\":\"list\"}\n");
  EXPECT_EQ((*reply(socket))["id"], 10);
  auto another = connect();
  send(another, "{\"id\":11,\"method\":\"list\"}\n");
  EXPECT_EQ((*reply(another))["id"], 11);
}

TEST_F(Protocol, ALineOfTheLimitIsReadAndOneByteMoreEndsTheConnection) {
  auto padded = [](std::size_t total) {
    std::string line = "{\"id\":1}";
    line.append(total - line.size() - 1, ' ');
    return line + "\n";
  };
  auto socket = connect();
  send(socket, padded(ot::api::kMaxRequestLineBytes));
  auto answered = reply(socket);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["id"], 1);
  // The app may end the connection before the line's last byte left: the send can fail then.
  (void)ot::platform::send_all(socket, padded(ot::api::kMaxRequestLineBytes + 1), 5000ms);
  EXPECT_TRUE(ended(socket));

  auto bad_utf8 = connect();
  send(bad_utf8, "{\"id\":\"\xff\"}\n");
  EXPECT_TRUE(ended(bad_utf8));
}

TEST_F(Protocol, TheTermsGateRefusesAndAFirstHelloEndsTheConnection) {
  ot::terms::set_terms_accepted(false);
  auto socket = connect();
  send(socket, "{}\n");
  EXPECT_EQ((*reply(socket))["error"],
            "Ombrel Terminal hasn't been set up yet. Open it and agree to the terms first.");
  send(socket, hello_line("x"));
  EXPECT_TRUE(reply(socket));
  EXPECT_TRUE(ended(socket));
}

TEST_F(Protocol, ABadTokenIsRefusedAfterTheDelayAndEndsTheConnection) {
  auto socket = connect();
  std::string token = state_->token();
  token.back() = token.back() == '0' ? '1' : '0';
  const auto start = std::chrono::steady_clock::now();
  send(socket, json{{"method", "hello"}, {"params", {{"token", token}}}}.dump() + "\n");
  EXPECT_EQ((*reply(socket))["error"], "bad token");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(ended(socket));
}

TEST_F(Protocol, AnApprovedAgentIsRememberedAndItsRemovalReachesTheLiveConnection) {
  auto socket = connect();
  json asked;
  auto answered = hello_answered(socket, "claude\tcode", {{"mode", "sandbox"}}, &asked);
  ASSERT_TRUE(answered);
  EXPECT_EQ(asked["kind"], "client");
  EXPECT_EQ(asked["client"], "claudecode");
  EXPECT_EQ(asked["script"], nullptr);
  EXPECT_EQ(asked["remember"], true);
  EXPECT_EQ(asked["defaultMode"], "full");
  const json& result = (*answered)["result"];
  EXPECT_EQ(result["client"], "claudecode");
  EXPECT_EQ(result["mode"], "sandbox");
  EXPECT_EQ(result["home_terminal"], nullptr);
  const std::string program = result["program"];
  EXPECT_EQ(state_->policy().clients.at("claudecode|" + program).mode, ot::api::Mode::Sandbox);
  EXPECT_NE(ot::test::read_file(dir_ / "agents.json").find("\"claudecode|"), std::string::npos);
  EXPECT_EQ(app_.emitted().back(),
            (std::pair<std::string, json>{"agents-status", {{"connected", {"claudecode"}}}}));

  send(socket, "{\"id\":2,\"method\":\"list_sessions\"}\n");
  EXPECT_EQ((*reply(socket))["error"], "unknown method: list_sessions");

  // A second connection of the same agent is let in without asking.
  auto again = connect();
  const std::size_t asked_before = app_.emitted_to().size();
  send(again, hello_line("claudecode"));
  EXPECT_EQ((*reply(again))["result"]["mode"], "sandbox");
  EXPECT_EQ(app_.emitted_to().size(), asked_before);

  // The panel removes it: the next request says so and the connection stays.
  json settings = json::parse(ot::api::render_agent_settings(ot::api::Settings{}));
  ASSERT_TRUE(ot::test::invoke(app_, ot::api::agents_set, "agents_set", {{"settings", settings}}));
  send(socket, "{\"id\":3,\"method\":\"list_sessions\"}\n");
  EXPECT_EQ((*reply(socket))["error"], "This client's access was removed in Ombrel Terminal.");

  // Switching access off reaches an idle connection within the read time-out.
  settings["enabled"] = false;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ot::test::invoke(app_, ot::api::agents_set, "agents_set", {{"settings", settings}}));
  EXPECT_EQ(reply(socket)->dump(),
            R"({"error":"Agent access was switched off in Ombrel Terminal.","id":null})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(ended(socket));
  EXPECT_EQ(reply(again)->dump(),
            R"({"error":"Agent access was switched off in Ombrel Terminal.","id":null})");

  auto late = connect();
  send(late, hello_line("claudecode"));
  EXPECT_EQ((*reply(late))["error"],
            "Agent access is switched off in Ombrel Terminal (Agent Access, Ctrl+Shift+G).");
  EXPECT_TRUE(ended(late));
}

TEST_F(Protocol, ThePersonSeesANeutralisedNameWhileTheStoredOneIsAsGiven) {
  auto socket = connect();
  json asked;
  ASSERT_TRUE(hello_answered(socket, "evil\u202Ename", {{"mode", "ask"}}, &asked));
  EXPECT_EQ(asked["client"], "evil<U+202E>name");
  const auto clients = state_->policy().clients;
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients.begin()->second.name, "evil\u202Ename");
}

TEST_F(Protocol, ARefusalBlocksTheAgentAndASecondHelloKeepsTheFirst) {
  auto socket = connect();
  auto refused = hello_answered(socket, "bot", nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "Access denied in Ombrel Terminal.");
  EXPECT_TRUE(ended(socket));
  ASSERT_EQ(state_->policy().blocked.size(), 1u);
  EXPECT_GT(state_->policy().blocked.begin()->second.when, 0u);

  auto blocked = connect();
  const std::size_t asked_before = app_.emitted_to().size();
  send(blocked, hello_line("bot"));
  EXPECT_EQ((*reply(blocked))["error"],
            "This agent is blocked in Ombrel Terminal (Agent Access \u203a Blocked agents).");
  EXPECT_EQ(app_.emitted_to().size(), asked_before);

  // A connection that said hello keeps its agent when a later hello fails.
  auto kept = connect();
  ASSERT_TRUE(hello_answered(kept, "good", {{"mode", "full"}}));
  send(kept, hello_line("bot"));
  EXPECT_TRUE((*reply(kept)).contains("error"));
  send(kept, "{\"id\":9,\"method\":\"x\"}\n");
  EXPECT_EQ((*reply(kept))["error"], "unknown method: x");
}

TEST_F(Protocol, AHomeTerminalIsKeptOnlyWhenItsShellIsAnAncestorOfThePeer) {
  // The peer is this very process: its own pid and its parent are its ancestry; a child of it is
  // outside.
  const pid_t outsider = ::fork();
  if (outsider == 0) {
    ::pause();
    ::_exit(0);
  }
  state_->set_terminal_lookup(
      [outsider](std::uint32_t id) -> std::optional<ot::api::ApiState::TerminalShell> {
        if (id == 1) return ot::api::ApiState::TerminalShell{"term-1", ::getpid()};
        if (id == 2) return ot::api::ApiState::TerminalShell{"term-1", ::getppid()};
        if (id == 3) return ot::api::ApiState::TerminalShell{"term-1", outsider};
        return std::nullopt;
      });
  auto socket = connect();
  ASSERT_TRUE(hello_answered(socket, "a", {{"mode", "full"}}));
  const std::pair<json, json> cases[] = {
      {1, 1},         {2, 2},         {3, nullptr},
      {4, nullptr},   {-1, nullptr},  {4294967297ull, nullptr},
      {"1", nullptr}, {1.5, nullptr},
  };
  for (const auto& [given, expected] : cases) {
    send(socket,
         json{{"method", "hello"},
              {"params", {{"token", state_->token()}, {"client", "a"}, {"home_terminal", given}}}}
                 .dump() +
             "\n");
    auto answered = reply(socket);
    ASSERT_TRUE(answered) << given;
    EXPECT_EQ((*answered)["result"]["home_terminal"], expected) << given;
  }
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);
}

// A python client started by a bash shell on a real PTY names that shell's terminal as its home:
// the walk up from the client reaches the shell, so the terminal is kept. When the client ends,
// every page hears that nobody is connected any more.
TEST_F(Protocol, AClientRunByARealTerminalShellHasItAsHomeAndItsEndIsAnnounced) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  ot::test::write_file(dir_ / "client.py", R"(import json, socket, sys
folder = sys.argv[1]
token = open(folder + "/api.token").read().strip()
s = socket.socket(socket.AF_UNIX)
s.connect(folder + "/api.sock")
s.sendall((json.dumps({"id": 1, "method": "hello", "params": {
    "token": token, "client": "pty-agent", "home_terminal": 7}}) + "\n").encode())
reply = b""
while not reply.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    reply += chunk
open(folder + "/reply", "wb").write(reply)
)");
  auto pair = ot::platform::open_pty({24, 80});
  ASSERT_TRUE(pair) << pair.error();
  // The command is not the shell's last, so bash stays the client's parent instead of exec'ing.
  auto shell = ot::platform::spawn_on_pty(
      pair->slave, {"/bin/bash",
                    {"--norc", "-c", "/usr/bin/python3 \"$0\" \"$1\"; exit $?",
                     (dir_ / "client.py").string(), dir_.path().string()},
                    dir_.path().string(),
                    {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(shell) << shell.error();
  pair->slave.close();
  const pid_t shell_pid = (*shell)->pid();
  state_->set_terminal_lookup(
      [shell_pid](std::uint32_t id) -> std::optional<ot::api::ApiState::TerminalShell> {
        if (id == 7) return ot::api::ApiState::TerminalShell{"term-1", shell_pid};
        return std::nullopt;
      });

  ASSERT_TRUE(app_.wait_emitted_to(0, 10000ms)) << "the page was never asked";
  const json asked = app_.emitted_to()[0].payload;
  EXPECT_EQ(asked["client"], "pty-agent");
  EXPECT_NE(asked["script"].get<std::string>().find("client.py"), std::string::npos);
  ASSERT_TRUE(ot::test::invoke(app_, ot::api::api_reply, "api_reply",
                               {{"req", asked["req"]}, {"result", {{"mode", "full"}}}}));
  ASSERT_TRUE((*shell)->wait_for_exit(10000ms)) << "the client never finished";
  const json answered = json::parse(ot::test::read_file(dir_ / "reply"));
  EXPECT_EQ(answered["result"]["home_terminal"], 7) << answered;
  EXPECT_EQ(answered["result"]["mode"], "full");

  // The client's end reaches every page as an empty agents-status.
  const std::pair<std::string, json> nobody{"agents-status", {{"connected", json::array()}}};
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto last = [&] {
    const auto all = app_.emitted();
    return all.empty() ? std::pair<std::string, json>{} : all.back();
  };
  while (last() != nobody && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(last(), nobody);
}

// The app running as another account (nobody) and a root client, which passes the socket's
// private mode: root is not the person, so its hello is refused as unverified, token or not.
TEST(ProtocolOtherUser, ARootClientOfAnAppRunningAsNobodyIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the app as nobody";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account named nobody";
  ot::test::TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ot::terms::set_terms_accepted(true);
  // Each test runs in a process of its own, so the child forks from a single thread.
  const pid_t app = ::fork();
  if (app == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      ::_exit(3);
    }
    ot::test::WindowlessApp windowless;
    windowless.add_window(std::make_shared<ot::test::PlainWindow>("term-1", true));
    auto published = ot::api::publish_control_api_in(dir.path(), &windowless, nullptr);
    if (!published) ::_exit(4);
    windowless.state().manage(*published);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(app, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{app};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(dir / "api.sock") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  auto socket = ot::platform::connect_unix_socket(dir / "api.sock", 5000ms);
  ASSERT_TRUE(socket) << socket.error();
  const std::string token = ot::test::read_file(dir / "api.token");
  ASSERT_TRUE(ot::platform::send_all(
      *socket,
      json{{"method", "hello"}, {"params", {{"token", token}, {"client", "root"}}}}.dump() + "\n",
      5000ms));
  std::string got;
  bool closed = false;
  for (;;) {
    char chunk[4096];
    auto read = ot::platform::receive_some(*socket, chunk, sizeof chunk, 5000ms);
    if (!read || !*read || **read == 0) {
      closed = read && *read && **read == 0;
      break;
    }
    got.append(chunk, **read);
  }
  // The refusal, then the end of the connection.
  EXPECT_TRUE(closed);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(json::parse(got.substr(0, got.find('\n')))["error"],
            "Ombrel Terminal couldn't verify which program is asking (it changed while "
            "connecting). Access denied.");
}

TEST(ProtocolText, ApprovalTextLastLinesClientNamesAndTokens) {
  EXPECT_EQ(ot::api::approval_text("a\x1b[31m\x7f"), "a\u241b[31m\u2421");
  EXPECT_EQ(ot::api::approval_text("x\u202ey\u200bz\ufeff\u0085"),
            "x<U+202E>y<U+200B>z<U+FEFF><U+0085>");
  EXPECT_EQ(ot::api::approval_text(std::string(1003, 'a')),
            std::string(1000, 'a') + " \u2026 (+3 more)");
  EXPECT_EQ(ot::api::approval_text("\u00e9\u4e2d"), "\u00e9\u4e2d");

  const std::tuple<const char*, std::size_t, const char*> lines[] = {
      {"a\nb\nc\n", 2, "b\nc"},
      {"a\r\nb\r\n\n\n", 5, "a\nb"},
      {"", 3, ""},
      {"one", 1, "one"},
      {"a\nb", 0, ""},
      {"x\r", 1, "x\r"},
  };
  for (const auto& [text, n, expected] : lines) {
    EXPECT_EQ(ot::api::last_lines(text, n), expected) << text << " " << n;
  }

  EXPECT_EQ(ot::api::client_name(json::object()), "Unnamed agent");
  EXPECT_EQ(ot::api::client_name({{"client", 5}}), "Unnamed agent");
  EXPECT_EQ(ot::api::client_name({{"client", "\n\t"}}), "");
  EXPECT_EQ(ot::api::client_name({{"client", std::string(70, 'x')}}), std::string(60, 'x'));
  EXPECT_EQ(ot::api::client_name({{"client", "a\u0085b\u00e9"}}), "ab\u00e9");

  EXPECT_TRUE(ot::api::tokens_match("abc", "abc"));
  EXPECT_FALSE(ot::api::tokens_match("abd", "abc"));
  EXPECT_FALSE(ot::api::tokens_match("ab", "abc"));
  EXPECT_FALSE(ot::api::tokens_match("abcd", "abc"));
  EXPECT_FALSE(ot::api::tokens_match("", "abc"));
}

TEST(ProtocolText, TheLineReaderKeepsPartsAndRefusesOverlongLinesEarly) {
  ot::api::RequestLineReader reader(10);
  EXPECT_TRUE(reader.feed("abc"));
  EXPECT_FALSE(reader.next_line());
  EXPECT_TRUE(reader.feed("def\n123456789\nx"));
  EXPECT_EQ(reader.next_line(), "abcdef");
  EXPECT_EQ(reader.next_line(), "123456789");
  EXPECT_FALSE(reader.next_line());
  EXPECT_TRUE(reader.feed("12345678"));
  EXPECT_FALSE(reader.feed("9"));
  EXPECT_TRUE(reader.failed()) << "ten bytes without a line feed can only grow past the limit";
  EXPECT_FALSE(reader.next_line());
}

}  // namespace
