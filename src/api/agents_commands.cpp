#include "api/agents_commands.hpp"

#include "api/agents_file.hpp"
#include "api/agents_status.hpp"
#include "ipc/state.hpp"
#include "platform/proc_facts.hpp"

namespace ot::api {

std::expected<nlohmann::json, std::string> agents_get(const ipc::Call& call) {
  auto state = ipc::state<ApiState>(call, "api");
  if (!state) return std::unexpected(state.error());
  nlohmann::json mcp = nullptr;
  if (auto exe = platform::own_executable()) mcp = *exe;
  auto [policy, revision] = (*state)->policy_and_revision();
  // Parsed back from the file's own text so the member order matches agents.json.
  return nlohmann::json{
      {"settings", nlohmann::json::parse(settings_to_json(policy).dump(
                       -1, ' ', false, nlohmann::json::error_handler_t::replace))},
      {"connected", (*state)->connected_names()},
      {"socket", (*state)->socket_path().string()},
      {"mcp", std::move(mcp)},
      {"revision", revision},
  };
}

std::expected<nlohmann::json, std::string> agents_set(const ipc::Call& call) {
  auto state = ipc::state<ApiState>(call, "api");
  if (!state) return std::unexpected(state.error());
  auto value = call.args.value("settings");
  if (!value) return std::unexpected(value.error());
  auto settings = read_agent_settings_value(*value);
  if (!settings) {
    return std::unexpected(call.args.invalid("settings", "not a valid Agent Access policy"));
  }

  // With the revision of the copy the edit was made on, an approval or a block the core stored
  // since then is never overwritten: the edit is refused and the page applies it again.
  std::optional<std::uint64_t> revision;
  if (auto it = call.request.args.find("revision");
      it != call.request.args.end() && !it->is_null()) {
    auto given = call.args.unsigned_int("revision", UINT64_MAX);
    if (!given) return std::unexpected(given.error());
    revision = *given;
  }

  ApiState& api = **state;
  const bool now_enabled = settings->enabled;
  const std::optional<bool> was_enabled = api.replace_policy(std::move(*settings), revision);
  if (!was_enabled) return std::unexpected(std::string(kPolicyChanged));
  auto written = write_agents_json(api);
  // A switch-off holds even when the file couldn't be saved.
  if (*was_enabled && !now_enabled) disconnect_agents(api, call.app);
  if (!written) return std::unexpected(written.error());
  return nullptr;
}

std::expected<nlohmann::json, std::string> agents_disconnect(const ipc::Call& call) {
  auto state = ipc::state<ApiState>(call, "api");
  if (!state) return std::unexpected(state.error());
  disconnect_agents(**state, call.app);
  return nullptr;
}

}  // namespace ot::api
