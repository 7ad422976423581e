#include "settings/options_commands.hpp"

#include <fmt/format.h>

#include "ipc/state.hpp"

namespace ot::settings {

std::expected<nlohmann::json, std::string> options_get(const ipc::Call& call) {
  auto settings = ipc::state<Settings>(call, "s");
  if (!settings) return std::unexpected(settings.error());
  return settings_all(**settings);
}

std::expected<nlohmann::json, std::string> options_set(const ipc::Call& call) {
  return options_set_then(call, nullptr);
}

std::expected<nlohmann::json, std::string> options_set_then(const ipc::Call& call,
                                                            const OptionFollowUp& follow_up) {
  auto settings = ipc::state<Settings>(call, "s");
  if (!settings) return std::unexpected(settings.error());
  auto key = call.args.text("key");
  if (!key) return std::unexpected(key.error());
  auto value = call.args.value("value");
  if (!value) return std::unexpected(value.error());

  auto reply = options_set_in(**settings, *key, *value);
  if (!reply) return reply;
  // Turning restore_contents off deletes the saved terminal contents here, so no window hears
  // of the change before the files are gone.
  if (follow_up) follow_up(*key, *value);
  call.app.emit_all("options-changed", nlohmann::json{{"key", *key}, {"value", *value}});
  return reply;
}

std::expected<nlohmann::json, std::string> options_set_in(Settings& settings, std::string_view key,
                                                          const nlohmann::json& value) {
  // Only the terms sheet's own acceptance may store the record; otherwise the page could open
  // the gate without the person agreeing.
  if (key == "terms_accepted") {
    return std::unexpected(fmt::format("{} isn't an option the page sets", key));
  }
  if (auto stored = settings_set(settings, key, value); !stored) {
    return std::unexpected(stored.error());
  }
  return settings_all(settings);
}

}  // namespace ot::settings
