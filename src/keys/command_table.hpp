// The command table compiled into the program from ui/commands.json: every command with its
// default bindings, the combinations the system keeps, and the menu bar's layout. Parsed once on
// first use and never changed; any thread may read it after that without locking.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform_name.hpp"

namespace ot::keys {

struct Command {
  std::string id;
  std::string title;
  std::optional<std::string> menu;    // the menu label, when it differs from the title
  std::vector<std::string> keys;      // default bindings, as the file writes them
  std::vector<std::string> fixed;     // bindings a standard menu item handles itself
  std::optional<std::string> native;  // "copy", "paste", "minimize" or "hide"
  bool app = false;                   // carried out by the core itself
  bool global = false;                // may have system-wide hot keys
  bool global_only = false;           // hot keys only, no in-app bindings

  // What a menu item for the command reads: its menu label, else its title.
  const std::string& label() const { return menu ? *menu : title; }
};

struct MenuDef {
  std::optional<std::string> id;
  std::string title;
  std::vector<std::string> items;  // command ids, "-", "@about", "@hideOthers", "@showAll"
};

struct Reserved {
  std::string keys;
  std::string why;  // ends the sentence "<the system> uses it: it <why>"
};

struct Table {
  std::vector<Command> commands;
  std::vector<Reserved> reserved;
  std::vector<MenuDef> menus;
};

// The text of ui/commands.json as compiled in; the page gets it whole, every key included.
std::string_view command_table_text();

// Parses a command table strictly, as the named system uses it (see platform_table_json); the
// reason names the first thing that is wrong.
std::expected<Table, std::string> parse_command_table(
    std::string_view text, std::string_view platform = platform::kPlatformName);

// The table's JSON as the named system uses it: that system's default and fixed bindings before
// each command's own (a binding both name is kept once, where the system puts it), its reserved
// list in place of the other, and no "platforms". A text that isn't a JSON object comes back
// discarded; a malformed "platforms" entry is left for parse_command_table to refuse.
nlohmann::json platform_table_json(std::string_view text, std::string_view platform);

// The page's copy of the process-wide table, as this system uses it.
const nlohmann::json& command_table_json();

// The parsed table; a text that doesn't parse stops the program with the message below.
Table parse_command_table_or_stop(std::string_view text);

// The process-wide table. A compiled-in text that doesn't parse stops the program with
// "ui/commands.json is not a valid command table" at the first call.
const Table& command_table();

// The first command whose id equals id byte for byte; none when there is no such command.
const Command* find_command(const Table& table, std::string_view id);
const Command* find_command(std::string_view id);

}  // namespace ot::keys
