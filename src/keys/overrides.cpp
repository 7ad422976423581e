// Each problem quotes the element as the person wrote it, not its canonical form, so they can
// find it in their file.
#include "keys/overrides.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/platform_text.hpp"
#include "keys/binding.hpp"
#include "keys/global_hotkeys.hpp"

namespace ot::keys {

// Names the first default key from the table, not the person's override. The words "its menu item"
// stand in when the command is missing, has no default keys or its key has no shown form.
std::string keybindings_about() {
  const Command* panel = find_command("keybindings");
  std::optional<std::string> key;
  if (panel && !panel->keys.empty()) key = shown_binding(panel->keys.front());
  return fmt::format(fmt::runtime(core::platform_text(core::Text::KeybindingsAbout)),
                     key.value_or("its menu item"));
}

namespace {

using nlohmann::json;

// One section's entries, in the byte order of their ids (the order nlohmann::json keeps).
void read_section(const Table& table, const json& section, bool global, BindingMap& into,
                  std::vector<std::string>& problems) {
  // A problem skips only the entry or element it concerns and the loop goes on, so one pass
  // collects them all; whether they refuse the whole value is left to parse_overrides.
  for (const auto& [id, value] : section.items()) {
    const Command* command = find_command(table, id);
    if (!command) {
      problems.push_back(fmt::format("unknown command \"{}\"", id));
      continue;
    }
    if (global && !command->global) {
      problems.push_back(fmt::format("\"{}\" can't have a global hotkey", id));
      continue;
    }
    // The size is tested before duplicates are dropped, so nine copies of one binding are refused
    // although they would come to a single one.
    if (!value.is_array() || value.size() > kMaxBindingsPerCommand) {
      problems.push_back(fmt::format("\"{}\" needs a list of up to 8 bindings", id));
      continue;
    }
    std::vector<std::string> list;
    for (const json& element : value) {
      // get<std::string>() throws on any other type, so a number or null is read as empty text and
      // meets the same check as a misspelt binding.
      const std::string written = element.is_string() ? element.get<std::string>() : "";
      std::optional<std::string> canonical = canonical_binding(written);
      if (!canonical) {
        problems.push_back(fmt::format("\"{}\" for \"{}\" isn't a key binding", written, id));
        continue;
      }
      if (global) {
        if (auto allowed = check_global_hotkey(table, *canonical); !allowed) {
          problems.push_back(
              fmt::format("global \"{}\" for \"{}\": {}", written, id, allowed.error()));
          continue;
        }
      }
      // Duplicates are compared in canonical form, so two spellings of one binding count once. The
      // first keeps its place, and order matters: menu_accelerators shows the first binding that
      // has an accelerator.
      if (std::ranges::find(list, *canonical) == list.end()) list.push_back(std::move(*canonical));
    }
    // Only an explicit [] in-app removes the defaults; a list that lost every element to
    // problems keeps them.
    if (!list.empty() || (!global && value.empty())) into[id] = std::move(list);
  }
}

}  // namespace

// A wrong overall shape is an error in either mode. Problems with single entries become an error
// only when strict, as for a save; otherwise they travel in the result beside the good entries, as
// for a reload.
std::expected<Overrides, std::string> parse_overrides(const Table& table, const json& value,
                                                      bool strict) {
  if (!value.is_object()) {
    return std::unexpected(std::string("keybindings.json must hold a JSON object"));
  }
  // Both sections are optional, and other top-level keys, such as the "about" text the program
  // writes itself, are ignored.
  for (const char* key : {"bindings", "global"}) {
    auto it = value.find(key);
    if (it != value.end() && !it->is_object()) {
      return std::unexpected(fmt::format("\"{}\" must be an object of command ids", key));
    }
  }
  Overrides out;
  if (auto it = value.find("bindings"); it != value.end()) {
    read_section(table, *it, false, out.bindings, out.problems);
  }
  if (auto it = value.find("global"); it != value.end()) {
    read_section(table, *it, true, out.global, out.problems);
  }
  if (strict && !out.problems.empty()) {
    return std::unexpected(fmt::format("{}", fmt::join(out.problems, "; ")));
  }
  return out;
}

std::expected<Overrides, std::string> parse_overrides(const json& value, bool strict) {
  return parse_overrides(command_table(), value, strict);
}

std::string keybindings_file_text(const BindingMap& bindings, const BindingMap& global) {
  nlohmann::ordered_json file;
  file["about"] = keybindings_about();
  // Sections are written even when empty, as {}: the person sees where their changes go.
  const auto section = [](const BindingMap& map) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [id, list] : map) object[id] = list;
    return object;
  };
  file["bindings"] = section(bindings);
  file["global"] = section(global);
  // With the replace handler, bytes that aren't valid UTF-8 become the replacement character; the
  // default handler would throw and the save would be lost.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Fixed bindings come first and can't be overridden. An entry in the map replaces the defaults
// even when it is empty: with fixed [A], defaults [B] and an override of [], the result is [A];
// with no entry it is [A, B].
std::vector<std::string> effective_bindings(const Command& command, const BindingMap& bindings) {
  std::vector<std::string> out = command.fixed;
  if (auto it = bindings.find(command.id); it != bindings.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
  }
  for (const std::string& written : command.keys) {
    // Overrides were made canonical when they were parsed, but the table keeps its keys as
    // written, so they are converted here and one that can't be is dropped.
    if (auto canonical = canonical_binding(written)) out.push_back(std::move(*canonical));
  }
  return out;
}

}  // namespace ot::keys
