// One control-socket connection from its first byte to its end: identification, request lines,
// hello with the person's approval, the checks on every later request, and the switch-off.
// Runs on the connection's own "api-conn" thread; blocks on its socket and on the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/agent_settings.hpp"
#include "api/api_state.hpp"
#include "api/peer_identity.hpp"
#include "platform/unix_socket.hpp"

namespace ot::api {

// The agent a connection speaks for after a successful hello.
struct AgentConn {
  std::string client;
  std::string program;
  bool once = false;  // granted for this connection only, not stored in the policy
  Mode mode = Mode::Ask;
  // The terminal the agent was verified to run in at hello; it counts only while it lives.
  std::optional<std::uint32_t> home_terminal;
};

// client "|" program: the key of the policy's approved and blocked maps.
std::string agent_key(std::string_view client, std::string_view program);

struct ConnectionOptions {
  std::chrono::milliseconds read_timeout{500};
  // A connection that hasn't said hello by then is told to and closed: connections that say
  // nothing would otherwise hold every place under the bound of connections.
  std::chrono::milliseconds hello_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds approval_timeout = std::chrono::seconds(180);
  std::chrono::milliseconds bad_token_delay{300};
  SnapshotHook between_snapshots;  // tests only
};

// Serves connection until it ends. The state must have its application set.
void serve_agent_connection(const std::shared_ptr<ApiState>& state, platform::SocketFd connection,
                            const ConnectionOptions& options = {});

}  // namespace ot::api
