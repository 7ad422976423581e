// The MCP server of `--mcp`: JSON-RPC lines on standard input and output, each tool call turned
// into one control-API request to the running application. One thread; blocks on the
// application while a call waits for it.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::api {

// The control API as a tool call sees it: the answer of one method, or the failure's text.
using ToolCaller = std::function<std::expected<nlohmann::json, std::string>(
    const std::string& client, const std::string& method, const nlohmann::json& params)>;

// The framing and the answers that need no application.
class McpBridge {
 public:
  // client: the name to announce when set (OMBREL_CLIENT); otherwise initialize decides it.
  McpBridge(std::optional<std::string> client, ToolCaller call);

  // The reply line (without its line feed) to one input line, or none for a line that gets no
  // reply (blank, not JSON, a notification, a batch).
  std::optional<std::string> answer_line(std::string_view line);

  // The name hello announces.
  std::string client() const;

 private:
  nlohmann::json tools_call(const nlohmann::json& params);

  std::optional<std::string> client_;
  ToolCaller call_;
};

// Serves standard input until it ends; the exit status (0).
int run_mcp_server();

}  // namespace ot::api
