// The bridge holds no state of the application's: every call goes to the running application,
// which judges the agent behind the bridge like any other. Nothing is written to standard
// error: an MCP client may treat it as a failure.
#include "api/mcp_server.hpp"

#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>

#include "api/mcp_tools.hpp"
#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/file_io.hpp"
#include "core/json_bounded.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "platform/app_launch.hpp"
#include "platform/system_events.hpp"
#include "platform/unix_socket.hpp"

namespace ot::api {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDefaultProtocol = "2025-06-18";
constexpr const char* kDefaultClient = "MCP client";
constexpr const char* kClosed = "Ombrel Terminal closed the connection";
constexpr const char* kNotOurs = "api.sock is served by another user";
constexpr const char* kTokenNotOurs = "api.token belongs to another user";
constexpr std::size_t kReadBuffer = 8192;
constexpr auto kWriteTimeout = 30s;
constexpr auto kRetryPause = 300ms;
constexpr int kReachSeconds = 20;
// The longest input line, its line feed included: the control socket's own bound.
constexpr std::size_t kMaxInputLineBytes = 1'000'000;
constexpr std::size_t kMaxTokenBytes = 4096;

std::string dump(const json& value, int indent = -1) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string trimmed(std::string_view text) {
  return std::string(core::trim_ascii_space(text));
}

// OMBREL_TERMINAL_ID read as the number of a terminal: digits only, after an optional "+".
json home_terminal_from_env() {
  auto value = core::env_utf8("OMBREL_TERMINAL_ID");
  if (!value) return nullptr;
  std::string text = trimmed(*value);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (text.empty() || text.size() > 10) return nullptr;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return nullptr;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return nullptr;
  return n;
}

std::string unreachable(std::string_view why) {
  return "Ombrel Terminal isn't reachable (" + std::string(why) + "). Is it installed and running?";
}

// One connection to api.sock that said hello.
class ApiLink {
 public:
  static std::expected<ApiLink, std::string> open(const std::string& client) {
    const auto socket_path = core::api_dir() / "api.sock";
    const auto started = std::chrono::steady_clock::now();
    bool launched = false;
    std::expected<platform::SocketFd, std::string> socket =
        platform::connect_unix_socket(socket_path);
    while (!socket) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - started);
      if (waited.count() >= kReachSeconds) return std::unexpected(unreachable(socket.error()));
      if (!launched) {
        launched = true;
        if (!core::is_isolated_run()) platform::start_this_program_detached();
      }
      std::this_thread::sleep_for(kRetryPause);
      socket = platform::connect_unix_socket(socket_path);
    }
    // In a folder others can write to, a socket planted by another user would receive the
    // agent's commands and could answer them with anything.
    const unsigned own_uid = platform::current_uid();
    auto peer = platform::socket_peer(*socket);
    if (!peer) return std::unexpected(unreachable(peer.error()));
    if (peer->uid != own_uid) return std::unexpected(unreachable(kNotOurs));
    auto token = core::read_owned_regular_file(core::api_dir() / "api.token", kMaxTokenBytes,
                                               static_cast<uid_t>(own_uid));
    if (!token) {
      if (token.error().err == 0) return std::unexpected(unreachable(kTokenNotOurs));
      return std::unexpected("can't read the API token: " + token.error().text);
    }
    ApiLink link(std::move(*socket));
    auto hello =
        link.request("hello", json{{"token", trimmed(*token)},
                                   {"client", client},
                                   {"home_terminal", home_terminal_from_env()},
                                   {"home_window", core::env_utf8("OMBREL_WINDOW")
                                                       ? json(*core::env_utf8("OMBREL_WINDOW"))
                                                       : json(nullptr)}});
    if (!hello) return std::unexpected(hello.error());
    return link;
  }

  std::expected<json, std::string> request(const std::string& method, const json& params) {
    const std::uint64_t id = next_id_++;
    const json line = {{"id", id}, {"method", method}, {"params", params}};
    if (auto sent = platform::send_all(socket_, dump(line) + "\n", kWriteTimeout); !sent) {
      return std::unexpected(sent.error());
    }
    for (;;) {
      auto next = read_line();
      if (!next) return std::unexpected(next.error());
      auto parsed = core::parse_bounded_json(*next);
      if (!parsed) return std::unexpected(parsed.error());
      const json& reply = *parsed;
      if (!reply.is_object()) continue;
      auto error = reply.find("error");
      const bool has_error = error != reply.end() && error->is_string();
      if (auto it = reply.find("id"); it != reply.end() && *it == json(id)) {
        if (has_error) return std::unexpected(error->get<std::string>());
        auto result = reply.find("result");
        return result == reply.end() ? json(nullptr) : *result;
      }
      // Notices of the application (id null) end a waiting call: access was switched off.
      if (has_error) return std::unexpected(error->get<std::string>());
    }
  }

 private:
  explicit ApiLink(platform::SocketFd socket) : socket_(std::move(socket)) {}

  std::expected<std::string, std::string> read_line() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[kReadBuffer];
      // No time limit of the bridge's own: the person may take minutes to approve.
      auto got = platform::receive_some(socket_, chunk, sizeof chunk, 1000ms);
      if (!got) return std::unexpected(got.error());
      if (!*got) continue;
      if (**got == 0) return std::unexpected(std::string(kClosed));
      buffer_.append(chunk, **got);
    }
  }

  platform::SocketFd socket_;
  std::string buffer_;
  std::uint64_t next_id_ = 1;
};

enum class InputLine { Line, End, TooLong };

// The next line of in without its line feed (a last line without one counts); never holds
// more than the bound allows.
InputLine read_input_line(std::streambuf& in, std::string& line) {
  line.clear();
  for (;;) {
    const auto c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) return line.empty() ? InputLine::End : InputLine::Line;
    if (c == '\n') return InputLine::Line;
    if (line.size() + 1 >= kMaxInputLineBytes) {
      line.clear();
      line.shrink_to_fit();
      return InputLine::TooLong;
    }
    line.push_back(static_cast<char>(c));
  }
}

json tool_failure(const std::string& text) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", true}};
}

}  // namespace

McpBridge::McpBridge(std::optional<std::string> client, ToolCaller call)
    : client_(std::move(client)), call_(std::move(call)) {}

std::string McpBridge::client() const {
  return client_.value_or(kDefaultClient);
}

std::optional<std::string> McpBridge::answer_line(std::string_view line) {
  if (trimmed(line).empty()) return std::nullopt;
  auto parsed = core::parse_bounded_json_value(line);
  if (!parsed || !parsed->is_object() || !parsed->contains("id")) return std::nullopt;
  json& request = *parsed;
  // Only a string, a number or null is echoed: anything else is no request.
  if (!core::is_plain_json_id(request["id"])) {
    return dump({{"error", {{"code", -32600}, {"message", "invalid request"}}},
                 {"id", nullptr},
                 {"jsonrpc", "2.0"}});
  }
  const json id = request["id"];
  const std::string method = request.contains("method") && request["method"].is_string()
                                 ? request["method"].get<std::string>()
                                 : "";
  const json params = request.contains("params") ? request["params"] : json();

  json reply = {{"id", id}, {"jsonrpc", "2.0"}};
  if (method == "initialize") {
    json version = kDefaultProtocol;
    if (params.is_object() && params.contains("protocolVersion") &&
        params["protocolVersion"].is_string()) {
      version = params["protocolVersion"];
    }
    if (!client_) {
      std::string name = kDefaultClient;
      if (params.is_object() && params.contains("clientInfo") && params["clientInfo"].is_object()) {
        const json& info = params["clientInfo"];
        if (info.contains("name") && info["name"].is_string()) name = info["name"];
      }
      // An empty name decides nothing: a later initialize may still name the client.
      if (!name.empty()) client_ = name;
    }
    reply["result"] = {
        {"protocolVersion", version},
        {"capabilities", {{"tools", json::object()}}},
        {"serverInfo", {{"name", "ombrel-terminal"}, {"version", core::app_version()}}},
        {"instructions", mcp_instructions()}};
  } else if (method == "ping") {
    reply["result"] = json::object();
  } else if (method == "tools/list") {
    reply["result"] = {{"tools", mcp_tools()}};
  } else if (method == "tools/call") {
    reply["result"] = tools_call(params);
  } else {
    reply["error"] = {{"code", -32601}, {"message", "method not found: " + method}};
  }
  return dump(reply);
}

json McpBridge::tools_call(const json& params) {
  std::string name;
  json arguments = json::object();
  if (params.is_object()) {
    if (params.contains("name") && params["name"].is_string()) name = params["name"];
    if (params.contains("arguments")) arguments = params["arguments"];
  }
  auto result = call_(client(), mcp_tool_method(name), arguments);
  if (!result) return tool_failure(result.error());
  return {{"content", json::array({{{"type", "text"}, {"text", dump(*result, 2)}}})},
          {"structuredContent", result->is_object() ? *result : json{{"result", *result}}}};
}

int run_mcp_server() {
  // A bridge whose agent is gone must not go on acting for whoever adopted it.
  platform::end_with_parent();
  if (platform::parent_pid() == 1) return 0;
  std::optional<ApiLink> link;
  McpBridge bridge(core::env_utf8_nonempty("OMBREL_CLIENT"),
                   [&link](const std::string& client, const std::string& method,
                           const json& params) -> std::expected<json, std::string> {
                     if (!link) {
                       auto opened = ApiLink::open(client);
                       if (!opened) return std::unexpected(opened.error());
                       link.emplace(std::move(*opened));
                     }
                     auto answer = link->request(method, params);
                     // A failed call drops the connection: the next one says hello anew.
                     if (!answer) link.reset();
                     return answer;
                   });
  std::ios::sync_with_stdio(false);
  std::string line;
  for (;;) {
    const InputLine got = read_input_line(*std::cin.rdbuf(), line);
    if (got == InputLine::End) break;
    if (got == InputLine::TooLong) {
      // The line's end may never come: nothing of it is kept, and the client is told why the
      // bridge stops.
      std::cout << dump(
                       {{"error",
                         {{"code", -32700}, {"message", "request line longer than 1000000 bytes"}}},
                        {"id", nullptr},
                        {"jsonrpc", "2.0"}})
                << '\n';
      std::cout.flush();
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::is_utf8(line)) break;
    if (auto reply = bridge.answer_line(line)) {
      std::cout << *reply << '\n';
      std::cout.flush();
      if (!std::cout) break;
    }
  }
  return 0;
}

}  // namespace ot::api
