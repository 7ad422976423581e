#include "api/publish.hpp"

#include "core/file_io.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api/agent_connection.hpp"
#include "api/agent_protocol.hpp"
#include "api/agent_settings.hpp"
#include "api/agents_file.hpp"
#include "api/api_files.hpp"
#include "core/data_dir.hpp"
#include "core/json_file.hpp"
#include "core/platform_text.hpp"
#include "core/random.hpp"
#include "platform/thread.hpp"
#include "platform/unix_socket.hpp"

namespace ot::api {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr unsigned kSocketMode = 0600;
// After a failed accept (out of descriptors, say) the same failure would come back at once;
// pausing keeps the thread from spinning until the cause passes.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
// The refusal goes into an empty socket buffer: the accept thread must never wait on it.
constexpr auto kRefusalTimeout = std::chrono::milliseconds(100);
constexpr const char* kTooMany =
    "Ombrel Terminal has too many agent connections open; close one and try again.";

// A connection and its place under the bound, handed to its thread together.
struct Served {
  platform::SocketFd socket;
  platform::ConnectionBound::Place place;
};

// Body of "api-accept"; never returns. Each connection gets an "api-conn" thread of its own;
// without an application to serve (tests of the publication) it is closed at once, so a
// client sees the end of the stream instead of waiting.
[[noreturn]] void serve_agent_socket(const platform::UnixListener& listener,
                                     const std::shared_ptr<ApiState>& state) {
  platform::ConnectionBound bound(kMaxAgentConnections);
  for (;;) {
    auto connection = listener.accept();
    if (!connection) {
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    if (state->app() == nullptr) continue;  // dropping the descriptor closes it
    auto place = bound.enter();
    if (!place) {
      (void)platform::send_all(*connection, error_line(nullptr, kTooMany), kRefusalTimeout);
      continue;
    }
    // A thread that can't be started drops the connection, and its place, with its lambda.
    (void)platform::start_named_thread(
        "api-conn", [state, served = std::make_shared<Served>(
                                Served{std::move(*connection), std::move(*place)})]() mutable {
          serve_agent_connection(state, std::move(served->socket));
        });
  }
}

}  // namespace

std::expected<void, std::string> check_socket_path(const std::filesystem::path& path) {
  const std::size_t length = path.native().size();
  if (length <= kMaxSocketPathBytes) return {};
  return std::unexpected(
      fmt::format(fmt::runtime(core::platform_text(core::Text::SocketPathTooLong)), length,
                  kMaxSocketPathBytes, core::display_path(path)));
}

std::expected<std::shared_ptr<ApiState>, std::string> publish_control_api_in(
    const std::filesystem::path& folder, shell::App* app,
    std::function<void(std::function<void()>)> run_on_main) {
  if (auto made = core::make_private_folders(folder); !made) return std::unexpected(made.error());

  // A new token on every start: one read from an earlier run stops working.
  std::string token = core::random_hex(kTokenBytes);
  if (auto written = write_token_file(folder, token); !written) {
    return std::unexpected(written.error());
  }

  const std::filesystem::path socket_path = folder / kSocketFileName;
  PolicyRead policy = load_agents_json(folder / kAgentsFileName);
  auto state = std::make_shared<ApiState>(std::move(token), std::move(policy.policy), socket_path,
                                          std::move(policy.path));
  state->set_app(app, std::move(run_on_main));

  if (auto fits = check_socket_path(socket_path); !fits) return std::unexpected(fits.error());
  remove_leftover(socket_path);
  auto listener = platform::UnixListener::bind(socket_path, kSocketMode);
  if (!listener) {
    return std::unexpected(
        fmt::format("{} ({})", listener.error(), core::display_path(socket_path)));
  }
  // Exactly 0600 whatever the umask took away; on failure the listener closes on the way out.
  if (auto mode = platform::set_socket_file_mode(socket_path, kSocketMode); !mode) {
    return std::unexpected(fmt::format("{} ({})", mode.error(), core::display_path(socket_path)));
  }

  auto started = platform::start_named_thread(
      "api-accept",
      [listener = std::move(*listener), state]() mutable { serve_agent_socket(listener, state); });
  if (!started) return std::unexpected(started.error());
  return state;
}

std::expected<std::shared_ptr<ApiState>, std::string> publish_control_api(
    shell::App* app, std::function<void(std::function<void()>)> run_on_main) {
  return publish_control_api_in(core::api_dir(), app, std::move(run_on_main));
}

}  // namespace ot::api
