// Connections to the control socket can't take the descriptors a terminal needs: with the
// process held to a small descriptor limit, a flood of agent connections is refused past the
// bound, a real shell still starts, and a place freed is served again.
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/publish.hpp"
#include "platform/unix_socket.hpp"
#include "terminal_fixture.hpp"

namespace ot::test {
namespace {

// Fewer descriptors than the clients and their accepted ends would take without a bound.
constexpr rlim_t kDescriptorLimit = 320;
constexpr std::size_t kClients = 200;

// The answer to a request sent before hello: served connections answer it with its id.
std::expected<json, std::string> ask(const platform::SocketFd& connection) {
  if (auto sent = platform::send_all(connection, "{\"id\":7,\"method\":\"list\"}\n", 5s); !sent) {
    return std::unexpected(sent.error());
  }
  auto line = platform::read_line(connection, 4096, kWait);
  if (!line) return std::unexpected(line.error());
  return json::parse(*line, nullptr, false);
}

TEST_F(TerminalFixture, AFloodOfAgentConnectionsLeavesRoomForANewTerminal) {
  use_shell("/usr/bin/bash");
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = kDescriptorLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  TempDir api_folder;
  auto api =
      api::publish_control_api_in(api_folder.path(), &app_, [](std::function<void()> fn) { fn(); });
  ASSERT_TRUE(api) << api.error();
  const auto socket = (*api)->socket_path();

  std::vector<platform::SocketFd> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    auto connection = platform::connect_unix_socket(socket, 5s);
    ASSERT_TRUE(connection) << i << ": " << connection.error();
    clients.push_back(std::move(*connection));
  }
  // Accepted in the order they connected: those past the bound are told why and closed.
  for (std::size_t i = api::kMaxAgentConnections; i < kClients; ++i) {
    const auto line = platform::read_line(clients[i], 4096, kWait);
    ASSERT_TRUE(line) << i << ": " << line.error();
    const json refusal = json::parse(*line, nullptr, false);
    EXPECT_EQ(refusal["id"], json(nullptr)) << *line;
    EXPECT_NE(refusal.value("error", "").find("too many"), std::string::npos) << *line;
  }

  // The held connections leave a new shell its descriptors.
  const auto id = spawn("t");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(run_and_wait("t", id, "true", "room")) << out("t").data();

  // Those within the bound are served: asked to say hello, at once or, when the shell took
  // longer than a hello may, as they were closed for it. A place given up is served again.
  // A closed one refuses the request, but its last line is still there to read.
  (void)platform::send_all(clients[0], "{\"id\":7,\"method\":\"list\"}\n", 5s);
  const auto served = platform::read_line(clients[0], 4096, kWait);
  ASSERT_TRUE(served) << served.error();
  EXPECT_NE(json::parse(*served, nullptr, false).value("error", "").find("say hello first"),
            std::string::npos)
      << *served;
  clients.front().reset();
  json answer;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    // Until the served connection's thread has seen the close, the newcomer is still one over.
    auto connection = platform::connect_unix_socket(socket, 5s);
    ASSERT_TRUE(connection) << connection.error();
    auto got = ask(*connection);
    if (got && (*got)["id"] == 7) {
      answer = *got;
      break;
    }
  }
  EXPECT_EQ(answer["id"], 7) << answer;
  type(id, "exit\r");
  EXPECT_TRUE(exit_of("t").wait_json(kWait));
}

}  // namespace
}  // namespace ot::test
