// Fuzz target for the MCP bridge's JSON-RPC framing: every input line gets no reply or exactly
// one line of JSON, an object with the request's id, "jsonrpc" 2.0 and a result or an error,
// and a tool call reaches the control API at most once per line. Never throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/mcp_server.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int calls = 0;
  ot::api::McpBridge bridge(
      std::nullopt,
      [&calls](const std::string&, const std::string& method,
               const nlohmann::json& params) -> std::expected<nlohmann::json, std::string> {
        ++calls;
        if (method.size() % 2 == 0) return params;
        return std::unexpected(method);
      });
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const int before = calls;
    auto reply = bridge.answer_line(text.substr(start, end - start));
    check(calls - before <= 1);
    if (reply) {
      check(reply->find('\n') == std::string::npos);
      auto value = nlohmann::json::parse(*reply, nullptr, false);
      check(value.is_object() && value.contains("id") && value["jsonrpc"] == "2.0");
      check(value.contains("result") != value.contains("error"));
    }
    start = end + 1;
  }
  return 0;
}
