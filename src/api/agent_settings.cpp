/*
 * Converts the agent policy between JSON and its record types, refusing the whole input at the
 * first required member that is missing or wrong rather than keeping the valid part. File text
 * goes through three steps in order: a strict parse, a check of members and types, and a second
 * pass over the raw text for repeated fields. A value that is already parsed gets the middle step
 * alone. Writing uses the same member names, so what is rendered can be read back. No state is
 * kept between calls.
 */
#include "api/agent_settings.hpp"

#include <array>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data_dir.hpp"
#include "core/json_file.hpp"

namespace ot::api {
namespace {

using nlohmann::json;

// In the order of the Mode enum, because both conversions use the position as the enum's value. A
// new mode must take the same place in both.
constexpr std::array<std::string_view, 3> kModeNames = {"full", "sandbox", "ask"};

// Where an object sits in the policy decides which of its members are fields of a record (and
// may appear once only) and which are map keys or ignored content.
enum class Place { Settings, Clients, BlockedMap, Client, Blocked, Elsewhere };

// The names here must match those the readers below look up; a field missing from this list could
// be repeated without being noticed.
bool is_field(Place place, const std::string& key) {
  switch (place) {
    case Place::Settings:
      return key == "enabled" || key == "defaultMode" || key == "clients" ||
             key == "allowCodeHosts" || key == "blocked";
    case Place::Client:
      return key == "name" || key == "program" || key == "mode";
    case Place::Blocked:
      return key == "name" || key == "program" || key == "when";
    default:
      return false;
  }
}

// A second pass over text that is already known to be valid JSON. The tree reader keeps the
// last of two equal members, which would let a hand-edited file mean something other than what
// its first lines say; a repeated field makes the file unusable instead.
class RepeatedFieldFinder {
 public:
  bool found() const { return found_; }

  // Scalars can't repeat a member, so these callbacks just let the parser go on; returning false
  // would stop it.
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(); }
  bool string(json::string_t&) { return value(); }
  bool binary(json::binary_t&) { return value(); }

  // The place is worked out before the new frame is pushed, while the last frame is still the
  // parent and its key still names this object.
  bool start_object(std::size_t) {
    frames_.push_back(Frame{place_of_new_object(), false, {}, {}});
    return true;
  }
  // In {"enabled": true, "enabled": false} the second insert fails and ends the pass. Keys of the
  // clients and blocked maps are agent keys rather than fields, so they aren't checked here.
  bool key(json::string_t& key) {
    Frame& frame = frames_.back();
    if (is_field(frame.place, key) && !frame.seen.insert(key).second) {
      found_ = true;
      return false;  // stops the pass: the answer is known
    }
    frame.key = key;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    // Arrays get a frame of their own so that closing one pops the right level and objects inside
    // it count as Elsewhere, where repeats don't matter.
    frames_.push_back(Frame{Place::Elsewhere, true, {}, {}});
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // One frame per open object or array, innermost last.
  struct Frame {
    Place place;
    bool array;
    std::string key;  // the member being read, for objects
    std::set<std::string> seen;
  };

  // Follows the path from the root. In {"clients": {"a|b": {"mode": "ask"}}} the outer object is
  // Settings, the one under "clients" is Clients, and the one under "a|b" is Client, whatever that
  // key says.
  Place place_of_new_object() const {
    if (frames_.empty()) return Place::Settings;
    const Frame& parent = frames_.back();
    if (parent.array) return Place::Elsewhere;
    switch (parent.place) {
      case Place::Settings:
        if (parent.key == "clients") return Place::Clients;
        if (parent.key == "blocked") return Place::BlockedMap;
        return Place::Elsewhere;
      case Place::Clients:
        return Place::Client;
      case Place::BlockedMap:
        return Place::Blocked;
      default:
        return Place::Elsewhere;
    }
  }
  bool value() { return true; }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  bool found_ = false;
};

// The pointer refers into the object and is good as long as the object lives unchanged. Null means
// the member is missing, which callers tell apart from a member holding JSON null.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A missing member, a value that isn't a string and an unknown name all give none, so callers
// refuse them alike.
std::optional<Mode> mode_member(const json& object, const char* name) {
  auto text = string_member(object, name);
  if (!text) return std::nullopt;
  return mode_from_name(*text);
}

// All three members are required; there is no fallback to the default mode for a client without
// one.
std::optional<Client> read_client(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto name = string_member(value, "name");
  auto program = string_member(value, "program");
  auto mode = mode_member(value, "mode");
  if (!name || !program || !mode) return std::nullopt;
  return Client{std::move(*name), std::move(*program), *mode};
}

// Takes the time as whole milliseconds: 1500 is kept, while -5 and 1500.0 are refused.
std::optional<Blocked> read_blocked(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto name = string_member(value, "name");
  auto program = string_member(value, "program");
  const json* when = member(value, "when");
  if (!name || !program || when == nullptr) return std::nullopt;
  // "-0" reads as a signed zero; any other signed value is negative and a float is not a time.
  std::uint64_t ms = 0;
  if (when->is_number_unsigned()) {
    ms = when->get<std::uint64_t>();
  } else if (!when->is_number_integer() || when->get<std::int64_t>() != 0) {
    return std::nullopt;
  }
  return Blocked{std::move(*name), std::move(*program), ms};
}

// One bad entry refuses the whole map. Dropping it instead would quietly lose an approval or a
// refusal the person had given.
template <class Entry>
std::optional<std::map<std::string, Entry>> read_map(const json& value,
                                                     std::optional<Entry> (*read)(const json&)) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, Entry> entries;
  for (const auto& [key, item] : value.items()) {
    auto entry = read(item);
    if (!entry) return std::nullopt;
    entries.emplace(key, std::move(*entry));
  }
  return entries;
}

// enabled, defaultMode and clients must be present. allowCodeHosts and blocked may be missing and
// then keep the defaults of Settings, but a wrong type in either still refuses the policy.
std::optional<Settings> read_settings(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Settings settings;

  const json* enabled = member(value, "enabled");
  if (enabled == nullptr || !enabled->is_boolean()) return std::nullopt;
  settings.enabled = enabled->get<bool>();

  auto default_mode = mode_member(value, "defaultMode");
  if (!default_mode) return std::nullopt;
  settings.default_mode = *default_mode;

  const json* clients = member(value, "clients");
  if (clients == nullptr) return std::nullopt;
  auto client_map = read_map<Client>(*clients, read_client);
  if (!client_map) return std::nullopt;
  settings.clients = std::move(*client_map);

  if (const json* allow = member(value, "allowCodeHosts")) {
    if (!allow->is_boolean()) return std::nullopt;
    settings.allow_code_hosts = allow->get<bool>();
  }
  if (const json* blocked = member(value, "blocked")) {
    auto blocked_map = read_map<Blocked>(*blocked, read_blocked);
    if (!blocked_map) return std::nullopt;
    settings.blocked = std::move(*blocked_map);
  }
  return settings;
}

}  // namespace

std::string_view mode_name(Mode mode) {
  return kModeNames[static_cast<std::size_t>(mode)];
}

// Compares whole names, so "Ask" or "ask " gives none. The index found is the enum value.
std::optional<Mode> mode_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == name) return static_cast<Mode>(i);
  }
  return std::nullopt;
}

std::optional<Settings> read_agent_settings_value(const nlohmann::json& value) {
  // A parsed value has no repeated members left to find: the reader already kept one of each.
  return read_settings(value);
}

// ordered_json keeps members in the order they are added, so the statements below set the order in
// the file. The maps iterate by key, so equal policies give equal text.
nlohmann::ordered_json settings_to_json(const Settings& settings) {
  nlohmann::ordered_json clients = nlohmann::ordered_json::object();
  for (const auto& [key, client] : settings.clients) {
    clients[key] = {{"name", client.name},
                    {"program", client.program},
                    {"mode", std::string(mode_name(client.mode))}};
  }
  nlohmann::ordered_json blocked = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : settings.blocked) {
    blocked[key] = {{"name", entry.name}, {"program", entry.program}, {"when", entry.when}};
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = settings.enabled;
  out["defaultMode"] = std::string(mode_name(settings.default_mode));
  out["clients"] = std::move(clients);
  out["allowCodeHosts"] = settings.allow_code_hosts;
  out["blocked"] = std::move(blocked);
  return out;
}

std::string render_agent_settings(const Settings& settings) {
  // Names and programs come from other processes: bytes that aren't UTF-8 are replaced rather
  // than failing the write.
  return settings_to_json(settings).dump(2, ' ', false,
                                         nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json mode_to_json(Mode mode) {
  return std::string(mode_name(mode));
}

// Accepts "ask" and {"ask": null} as the same answer. The size is tested before the first member
// is read, so an empty object falls through to the error.
std::expected<Mode, std::string> read_mode_reply(const nlohmann::json& value) {
  if (value.is_string()) {
    if (auto mode = mode_from_name(value.get_ref<const std::string&>())) return *mode;
    return std::unexpected("unknown mode: " + value.get<std::string>());
  }
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    if (auto mode = mode_from_name(value.begin().key())) return *mode;
    return std::unexpected("unknown mode: " + value.begin().key());
  }
  return std::unexpected(std::string("expected a mode"));
}

std::filesystem::path agents_json_path() {
  return core::api_dir() / kAgentsFileName;
}

std::optional<Settings> read_agent_settings(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Strict: trailing content is refused, and nesting is bounded before anything walks the tree.
  auto value = core::parse_json_text(*text);
  if (!value) return std::nullopt;
  auto settings = read_settings(*value);
  if (!settings) return std::nullopt;
  // Runs last because it expects valid JSON and reports nothing but repeats. The result of
  // sax_parse is not needed: a repeat stops the parse early, and found() tells of it.
  RepeatedFieldFinder finder;
  json::sax_parse(*text, &finder);
  if (finder.found()) return std::nullopt;
  return settings;
}

}  // namespace ot::api
