// Strict on the fields the core uses, blind to the rest: the page reads more of the same file
// (categories, panel-only flags), and those must be free to change without touching the core.
#include "keys/command_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/report.hpp"
#include "keys/binding.hpp"

namespace ot::keys {

namespace {

using nlohmann::json;

// Field readers: a missing field takes its default; present with the wrong type fails.
class Fields {
 public:
  // `what` names the object in error messages, for example "command 3". Only a reference to the
  // JSON object is kept, so it must outlive this reader.
  Fields(const json& object, std::string what) : object_(object), what_(std::move(what)) {}

  std::expected<std::string, std::string> text(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return std::unexpected(fmt::format("{} has no \"{}\"", what_, key));
    if (!it->is_string()) return wrong(key, "a text");
    return it->get<std::string>();
  }

  // An explicit null counts as absent here. The other readers treat null as a wrong type.
  std::expected<std::optional<std::string>, std::string> optional_text(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return wrong(key, "a text");
    return std::optional<std::string>(it->get<std::string>());
  }

  // `required` concerns only the field's presence: an empty list passes even then. One element
  // that isn't a string fails the whole list.
  std::expected<std::vector<std::string>, std::string> texts(const char* key,
                                                             bool required = false) const {
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) return std::unexpected(fmt::format("{} has no \"{}\"", what_, key));
      return std::vector<std::string>();
    }
    if (!it->is_array()) return wrong(key, "a list of texts");
    std::vector<std::string> out;
    for (const json& element : *it) {
      if (!element.is_string()) return wrong(key, "a list of texts");
      out.push_back(element.get<std::string>());
    }
    return out;
  }

  std::expected<bool, std::string> flag(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return false;
    if (!it->is_boolean()) return wrong(key, "true or false");
    return it->get<bool>();
  }

 private:
  // Builds messages such as: "keys" of command 3 must be a list of texts. It returns
  // std::unexpected so that readers with different value types can all return it directly.
  std::unexpected<std::string> wrong(const char* key, const char* expected) const {
    return std::unexpected(fmt::format("\"{}\" of {} must be {}", key, what_, expected));
  }

  const json& object_;
  std::string what_;
};

// `index` is the position in the list counted from 0, so the first command is reported as "command
// 0". Binding texts are only checked to be strings; whether they follow the binding grammar isn't
// tested here.
std::expected<Command, std::string> parse_command(const json& value, std::size_t index) {
  if (!value.is_object()) return std::unexpected(fmt::format("command {} is not an object", index));
  const Fields f(value, fmt::format("command {}", index));
  Command c;
  // Every field is read, so the first wrong one is the one reported.
  auto take = [](auto parsed, auto& into) -> std::expected<void, std::string> {
    if (!parsed) return std::unexpected(parsed.error());
    into = std::move(*parsed);
    return {};
  };
  // A braced list is evaluated from left to right, so `c` is filled before the loop looks at any
  // result, and the order of the entries decides which of several errors is reported. A new field
  // needs its own entry here.
  for (auto step : {take(f.text("id"), c.id), take(f.text("title"), c.title),
                    take(f.optional_text("menu"), c.menu), take(f.texts("keys"), c.keys),
                    take(f.texts("fixed"), c.fixed), take(f.optional_text("native"), c.native),
                    take(f.flag("app"), c.app), take(f.flag("global"), c.global),
                    take(f.flag("globalOnly"), c.global_only)}) {
    if (!step) return std::unexpected(step.error());
  }
  return c;
}

// Title and items are required, the id is not. Fields are checked one after another, and the first
// failure is returned.
std::expected<MenuDef, std::string> parse_menu(const json& value, std::size_t index) {
  if (!value.is_object()) return std::unexpected(fmt::format("menu {} is not an object", index));
  const Fields f(value, fmt::format("menu {}", index));
  auto id = f.optional_text("id");
  if (!id) return std::unexpected(id.error());
  auto title = f.text("title");
  if (!title) return std::unexpected(title.error());
  auto items = f.texts("items", true);
  if (!items) return std::unexpected(items.error());
  return MenuDef{std::move(*id), std::move(*title), std::move(*items)};
}

std::expected<Reserved, std::string> parse_reserved(const json& value, std::size_t index) {
  if (!value.is_object()) {
    return std::unexpected(fmt::format("reserved entry {} is not an object", index));
  }
  const Fields f(value, fmt::format("reserved entry {}", index));
  auto keys = f.text("keys");
  if (!keys) return std::unexpected(keys.error());
  auto why = f.text("why");
  if (!why) return std::unexpected(why.error());
  return Reserved{std::move(*keys), std::move(*why)};
}

// Parses each element of a required (or, for `reserved`, optional) list with parse_one.
template <class T, class Parse>
std::expected<std::vector<T>, std::string> parse_list(const json& root, const char* key,
                                                      bool required, Parse parse_one) {
  auto it = root.find(key);
  if (it == root.end()) {
    if (required) return std::unexpected(fmt::format("the table has no \"{}\"", key));
    return std::vector<T>();
  }
  if (!it->is_array()) return std::unexpected(fmt::format("\"{}\" must be a list", key));
  std::vector<T> out;
  // The first bad element fails the whole list, so a caller never gets a partly filled one. The
  // index is handed on for the error message.
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto one = parse_one((*it)[i], i);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// Adds the system's bindings for each command in front of the command's own list.
std::expected<void, std::string> put_first(json& commands, const json& extra, const char* field) {
  // `extra` maps command ids to lists of bindings. An id that matches no command is passed over
  // without an error.
  if (!extra.is_object())
    return std::unexpected(fmt::format("platform \"{}\" must be an object", field));
  for (json& command : commands) {
    // A command without a usable id is only skipped at this point; parse_command reports it when
    // parse_command_table reads the merged list.
    if (!command.is_object() || !command.contains("id") || !command["id"].is_string()) continue;
    auto it = extra.find(command["id"].get<std::string>());
    if (it == extra.end()) continue;
    if (!it->is_array()) {
      return std::unexpected(fmt::format("platform \"{}\" of {} must be a list", field,
                                         command["id"].get<std::string>()));
    }
    json merged = json::array();
    std::vector<std::string> seen;
    auto add = [&](const json& binding) {
      if (!binding.is_string()) return;
      // Duplicates are found by canonical text, while the first spelling met is the one kept. With
      // ["Ctrl+T"] from the platform and ["control+t", "Cmd+T"] from the command, the result is
      // ["Ctrl+T", "Cmd+T"]. Text that isn't a valid binding is compared as written.
      const auto canonical = canonical_binding(binding.get<std::string>());
      const std::string key = canonical ? *canonical : binding.get<std::string>();
      if (std::ranges::find(seen, key) != seen.end()) return;
      seen.push_back(key);
      merged.push_back(binding);
    };
    for (const json& binding : *it) add(binding);
    if (auto own = command.find(field); own != command.end() && own->is_array()) {
      for (const json& binding : *own) add(binding);
    }
    // Assigned only after the loops, because they read the command's old list in place. The field
    // is created when the command had none.
    command[field] = std::move(merged);
  }
  return {};
}

// Folds one platform's section into the common table and then drops "platforms", so later steps
// see a single plain table. It works on its own copy of the root. A platform with no section
// leaves the common lists as they are.
std::expected<json, std::string> apply_platform(json root, std::string_view platform) {
  auto platforms = root.find("platforms");
  if (platforms == root.end()) return root;
  if (!platforms->is_object())
    return std::unexpected(std::string("\"platforms\" must be an object"));
  const auto mine = platforms->find(std::string(platform));
  if (mine != platforms->end()) {
    if (!mine->is_object()) {
      return std::unexpected(fmt::format("platform \"{}\" must be an object", platform));
    }
    auto commands = root.find("commands");
    if (commands != root.end() && commands->is_array()) {
      for (const char* field : {"keys", "fixed"}) {
        if (auto extra = mine->find(field); extra != mine->end()) {
          if (auto done = put_first(*commands, *extra, field); !done) {
            return std::unexpected(done.error());
          }
        }
      }
    }
    // The platform's reserved list replaces the common one as a whole, unlike keys and fixed
    // bindings, which are merged.
    if (auto reserved = mine->find("reserved"); reserved != mine->end())
      root["reserved"] = *reserved;
  }
  // This has to come last, since `mine` and the lists found through it live inside the erased
  // value.
  root.erase("platforms");
  return root;
}

}  // namespace

// Every failure, from bad JSON to a malformed platform section, comes back as a discarded value,
// so callers test is_discarded() and get no reason. The commands and menus themselves aren't
// checked here.
json platform_table_json(std::string_view text, std::string_view platform) {
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return json(json::value_t::discarded);
  auto applied = apply_platform(std::move(root), platform);
  return applied ? std::move(*applied) : json(json::value_t::discarded);
}

// The platform section is applied before the lists are parsed, so its bindings go through the same
// field checks as the common ones. Only "reserved" may be absent; the first error found ends the
// parse.
std::expected<Table, std::string> parse_command_table(std::string_view text,
                                                      std::string_view platform) {
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!root.is_object()) return std::unexpected(std::string("not a JSON object"));
  auto applied = apply_platform(std::move(root), platform);
  if (!applied) return std::unexpected(applied.error());
  root = std::move(*applied);
  auto commands = parse_list<Command>(root, "commands", true, parse_command);
  if (!commands) return std::unexpected(commands.error());
  auto reserved = parse_list<Reserved>(root, "reserved", false, parse_reserved);
  if (!reserved) return std::unexpected(reserved.error());
  auto menus = parse_list<MenuDef>(root, "menus", true, parse_menu);
  if (!menus) return std::unexpected(menus.error());
  return Table{std::move(*commands), std::move(*reserved), std::move(*menus)};
}

const json& command_table_json() {
  // Never destroyed, like the table itself (see command_table()); command_table() has checked it.
  static const json& table = *new json([] {
    (void)command_table();
    // The text is parsed a second time because Table holds only the fields the core uses, while
    // this JSON keeps the others as well.
    return platform_table_json(command_table_text(), platform::kPlatformName);
  }());
  return table;
}

// Suitable only for text built into the program, since a failure ends the process. Text that may
// be wrong goes to parse_command_table, which returns the error.
Table parse_command_table_or_stop(std::string_view text) {
  auto parsed = parse_command_table(text);
  if (!parsed) {
    // The text is part of the program: a table that doesn't parse is a broken build.
    core::report_line("ui/commands.json is not a valid command table");
    std::abort();
  }
  return std::move(*parsed);
}

const Table& command_table() {
  // A function-local static is the once-only guard: late callers wait for the first. The table
  // is never destroyed: the key-bindings watcher is a detached thread that may still be reading
  // it while std::exit runs the destructors of statics.
  static const Table& table = *new Table(parse_command_table_or_stop(command_table_text()));
  return table;
}

// If two rows share an id, the first one wins. The pointer leads into table.commands, so it is
// valid only while that table lives and its list isn't changed.
const Command* find_command(const Table& table, std::string_view id) {
  for (const Command& c : table.commands) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Pointers from this overload stay valid for the life of the process, as the built-in table is
// constant and never destroyed.
const Command* find_command(std::string_view id) {
  return find_command(command_table(), id);
}

}  // namespace ot::keys
