// The words people and agents read on this system: the core's Linux text table and what the MCP
// bridge really answers name nothing of macOS, and the macOS table keeps the product's wording.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/mcp_server.hpp"
#include "api/mcp_tools.hpp"
#include "core/platform_text.hpp"

namespace {

using nlohmann::json;
using ot::core::platform_table;
using ot::core::platform_text;
using ot::core::Text;

const char* const kMacWords[] = {"\u2318",  "\u2325",          "\u2303",       "\u21e7",
                                 "macOS",   "System Settings", "Finder",       "this Mac",
                                 "the Mac", "Keychain",        "Applications", "disk image"};

// The first macOS word the text names, or an empty string.
std::string mac_word_in(const std::string& text) {
  for (const char* word : kMacWords) {
    if (text.find(word) != std::string::npos) return word;
  }
  return {};
}

// Every string in a JSON value: descriptions, names and instructions alike.
void strings_in(const json& value, std::vector<std::string>& out) {
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_structured()) {
    for (const auto& item : value) strings_in(item, out);
  }
}

TEST(PlatformWords, TheLinuxTableNamesNothingOfMacos) {
  const auto linux_texts = platform_table("linux");
  ASSERT_FALSE(linux_texts.empty());
  for (const auto& row : linux_texts) {
    const std::string text(row.text);
    EXPECT_EQ(mac_word_in(text), "") << text;
  }
  // What this build reads is the Linux table's, including texts with fields.
  EXPECT_EQ(platform_text(Text::RevealFailed), "Couldn't show it in the file manager: {}");
  EXPECT_EQ(platform_text(Text::AuditorRegisterFailed), "systemctl couldn't enable {}: {} ({})");
}

TEST(PlatformWords, TheMacTableKeepsTheProductsWordingAndCoversEveryKey) {
  EXPECT_EQ(platform_text(Text::RevealFailed, "mac"), "Couldn't show it in Finder: {}");
  EXPECT_EQ(platform_text(Text::McpInstructions, "mac").size(), 998u);
  EXPECT_TRUE(platform_text(Text::McpInstructions, "mac")
                  .starts_with("Controls the Ombrel Terminal app on this Mac."));
  // Every key of the Linux table has a macOS original, so nothing reads empty on a Mac.
  for (const auto& row : platform_table("linux")) {
    EXPECT_FALSE(platform_text(row.key, "mac").empty()) << static_cast<int>(row.key);
  }
}

// The bridge's own answers to initialize and tools/list, as an MCP client reads them.
TEST(PlatformWords, TheMcpInstructionsAndToolsDescribeThisComputer) {
  ot::api::McpBridge bridge(
      std::nullopt,
      [](const std::string&, const std::string&, const json&) -> std::expected<json, std::string> {
        return json::object();
      });
  const auto init = bridge.answer_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  const auto list = bridge.answer_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(init && list);
  const json instructions = json::parse(*init)["result"]["instructions"];
  const json tools = json::parse(*list)["result"]["tools"];
  ASSERT_TRUE(instructions.is_string());
  ASSERT_EQ(tools.size(), 14u);

  std::vector<std::string> texts;
  strings_in(instructions, texts);
  strings_in(tools, texts);
  for (const std::string& text : texts) EXPECT_EQ(mac_word_in(text), "") << text;

  const std::string said = instructions.get<std::string>();
  EXPECT_NE(said.find("on this computer"), std::string::npos);
  EXPECT_NE(said.find("bubblewrap"), std::string::npos);
  const json& sandbox = tools.at(2)["inputSchema"]["properties"]["sandbox"];
  EXPECT_NE(sandbox["description"].get<std::string>().find("bubblewrap"), std::string::npos);
  EXPECT_NE(
      sandbox["properties"]["keychain"]["description"].get<std::string>().find("Secret Service"),
      std::string::npos);
  // The argument names peers send are unchanged.
  EXPECT_TRUE(sandbox["properties"].contains("keychain"));
}

}  // namespace
