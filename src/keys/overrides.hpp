// The person's overrides of the command table as keybindings.json holds them: reading them
// (leniently from the file, strictly from the page), writing the file's text, and laying them
// over a command's defaults. Pure functions over the command table; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keys/command_table.hpp"

namespace ot::keys {

// Command id to canonical binding texts, ordered by the byte order of the ids.
using BindingMap = std::map<std::string, std::vector<std::string>>;

inline constexpr std::size_t kMaxBindingsPerCommand = 8;
// The most keybindings.json (or an imported file) may hold: 256 KiB.
inline constexpr std::size_t kMaxKeybindingsBytes = 262144;

struct Overrides {
  BindingMap bindings;                // an empty list removes the command's defaults
  BindingMap global;                  // system-wide hot keys; lists are never empty
  std::vector<std::string> problems;  // one per entry or element that was left out
};

// Reads a set of overrides. A value that isn't an object, or a section that isn't one, fails
// whatever strict says; otherwise bad entries are left out with a problem each, and strict
// turns any problem into a failure that lists them all, joined by "; ".
std::expected<Overrides, std::string> parse_overrides(const Table& table,
                                                      const nlohmann::json& value, bool strict);
std::expected<Overrides, std::string> parse_overrides(const nlohmann::json& value, bool strict);

// The whole text of keybindings.json for these overrides: the header, then both sections.
std::string keybindings_file_text(const BindingMap& bindings, const BindingMap& global);

// The header every written keybindings.json starts with, under "about": it names the Key Bindings
// panel's default key, written this system's way. Loading ignores it.
std::string keybindings_about();

// A command's bindings as menus see them: its fixed bindings as written, then its list in
// bindings when that names it, else its defaults in canonical form (bad ones dropped).
std::vector<std::string> effective_bindings(const Command& command, const BindingMap& bindings);

}  // namespace ot::keys
