#include "app/modes.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace ot::app {

namespace {

// Switches that stand somewhere other than argument 1 are ignored there rather than refused:
// "--vm-attach" with too few arguments has always started the windowed application.
constexpr std::array<std::string_view, 7> kKnown = {
    "--import-ghostty", "--sandbox-exec", "--vm-attach", "--mcp", "--help", "-h", "--version"};

bool is_option(std::string_view arg) {
  return arg.size() > 1 && arg.front() == '-';
}

}  // namespace

ModeChoice choose_mode(std::span<const std::string> argv) {
  // The tests on argument 1 come first, so "--import-ghostty --mcp" imports a theme named
  // "--mcp" rather than starting the MCP server.
  if (argv.size() >= 2 && argv[1] == "--import-ghostty") {
    return {Mode::ImportGhostty, {argv.begin() + 2, argv.end()}};
  }
  // Whatever follows, a walled start must never become anything else: the mode itself refuses
  // arguments it can't use.
  if (argv.size() >= 2 && argv[1] == "--sandbox-exec") {
    return {Mode::SandboxExec, {argv.begin() + 2, argv.end()}};
  }
  // Too few arguments is not an error: the switch is then simply not this mode.
  if (argv.size() >= 5 && argv[1] == "--vm-attach") {
    return {Mode::VmAttach, {argv.begin() + 2, argv.begin() + 5}};
  }
  const auto first = argv.empty() ? argv.begin() : argv.begin() + 1;
  const std::span<const std::string> options(first, std::find(first, argv.end(), "--"));
  auto has = [&](std::string_view name) {
    return std::ranges::find(options, name) != options.end();
  };
  if (has("--help") || has("-h")) return {Mode::Help, {}};
  if (has("--version")) return {Mode::Version, {}};
  for (const std::string& arg : options) {
    if (is_option(arg) && std::ranges::find(kKnown, arg) == kKnown.end()) {
      return {Mode::UnknownOption, {arg}};
    }
  }
  // Anywhere, argument 0 included, as an MCP client's configuration may place it.
  if (std::ranges::find(argv, "--mcp") != argv.end()) return {Mode::Mcp, {}};
  return {Mode::Windowed, {}};
}

}  // namespace ot::app
