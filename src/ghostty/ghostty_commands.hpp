// The page's Ghostty commands (what was found; an import by name or from the configuration) and
// the command-line import mode. The commands run on the main thread, one at a time; the mode runs
// in a process of its own before any window exists.
#pragma once

#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::ghostty {

inline constexpr std::string_view kImportUsage =
    "ombrel-terminal --import-ghostty [THEME]\n"
    "  THEME: a Ghostty theme name (e.g. \"Dracula\") or a theme file's path.\n"
    "  Without one: your Ghostty config's theme, colours and font.\n"
    "  Writes ~/.ombrel/themes/ghostty-<name>/theme.json.\n";

std::expected<nlohmann::json, std::string> ghostty_info(const ipc::Call& call);
std::expected<nlohmann::json, std::string> ghostty_import(const ipc::Call& call);

// args: what follows the switch. The exit code: 0 for the usage or an import, 1 for a failure.
int import_ghostty_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace ot::ghostty
