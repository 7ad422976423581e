#include "api/agents_status.hpp"

namespace ot::api {

void disconnect_agents(ApiState& state, shell::App& app) {
  state.bump_generation();
  state.clear_connected();
  emit_agents_status(state, app);
}

void emit_agents_status(const ApiState& state, shell::App& app) {
  // The names are copied under the list's lock; the pages are told after it is released.
  app.emit_all(kAgentsStatusEvent, nlohmann::json{{"connected", state.connected_names()}});
}

}  // namespace ot::api
