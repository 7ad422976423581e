// What the MCP bridge tells its client: the fixed list of tools with their descriptions and
// input schemas, and the instructions of initialize. Pure data; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::api {

// The 14 tools, in their fixed order; the same value every time.
nlohmann::json mcp_tools();

// The instructions text initialize returns, in this system's words.
std::string_view mcp_instructions();

// The control API method a tool calls: its own name, except whoami, which calls status.
std::string mcp_tool_method(const std::string& tool);

}  // namespace ot::api
