// The Agent Access policy (agents.json): its record types and the strict reader of the file's
// text. Pure functions on values: any thread. Callers: the control API's publication now, the
// Agent Access commands and the hello handshake later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::api {

// What an approved agent may do, in the order the page lists them.
enum class Mode { Full, Sandbox, Ask };

// "full", "sandbox" or "ask".
std::string_view mode_name(Mode mode);
// The mode a JSON string names (exactly, case included), or none.
std::optional<Mode> mode_from_name(std::string_view name);

// An approved agent.
struct Client {
  std::string name;     // the client name it gave in hello
  std::string program;  // its program text
  Mode mode = Mode::Ask;
  bool operator==(const Client&) const = default;
};

// An agent the person refused.
struct Blocked {
  std::string name;
  std::string program;
  std::uint64_t when = 0;  // ms since 1970, when refused
  bool operator==(const Blocked&) const = default;
};

// The policy. Default-constructed, it is the policy used without a usable agents.json.
// Both maps are keyed by agent key: client name, "|", program text.
struct Settings {
  bool enabled = true;
  Mode default_mode = Mode::Full;
  std::map<std::string, Client> clients;
  bool allow_code_hosts = false;
  std::map<std::string, Blocked> blocked;
  bool operator==(const Settings&) const = default;
};

// agents.json in the API folder.
inline constexpr std::string_view kAgentsFileName = "agents.json";
// The most of agents.json that is read; a larger file counts as unreadable (the defaults apply).
// One entry per approved or refused agent, a few hundred bytes each: 4 MiB holds over ten
// thousand agents, far beyond any real list, while a runaway file stays out of memory.
inline constexpr std::size_t kMaxAgentsFileBytes = 4u << 20;
std::filesystem::path agents_json_path();

// The policy that text (the whole of agents.json; none when it couldn't be read) describes, or
// none when there is no text or it is not exactly one valid policy: bad JSON, anything but white
// space after it, a required member missing or repeated, a wrong type, an unknown mode.
// Members it doesn't know are ignored.
std::optional<Settings> read_agent_settings(const std::optional<std::string>& text);

// The same rules applied to a value already parsed (the panel's "settings" argument).
std::optional<Settings> read_agent_settings_value(const nlohmann::json& value);

// The policy as agents.json holds it: members in the order of the file's format.
nlohmann::ordered_json settings_to_json(const Settings& settings);
// The whole text of agents.json: two-space indent, no final line break.
std::string render_agent_settings(const Settings& settings);

// The JSON string of a mode.
nlohmann::json mode_to_json(Mode mode);

// The page's answer to an approval: a string naming the mode, or an object with exactly one
// member whose key names the mode and whose value is null. Anything else is an error.
std::expected<Mode, std::string> read_mode_reply(const nlohmann::json& value);

}  // namespace ot::api
