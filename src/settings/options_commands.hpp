// The page's IPC commands on the options store: options_get and options_set. Quick commands on
// the main thread, through the dispatcher's table; options_set_in is the same work without the
// desktop shell, for the handler and its tests.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"
#include "settings/settings.hpp"

namespace ot::settings {

// No arguments; replies every stored option.
std::expected<nlohmann::json, std::string> options_get(const ipc::Call& call);

// {key: text, value: any JSON value}; replies every stored option after the change and sends
// `options-changed` {key, value} to every window; on an error nothing is sent.
std::expected<nlohmann::json, std::string> options_set(const ipc::Call& call);

// What another module does once an option is stored, before the windows hear of it.
using OptionFollowUp = std::function<void(std::string_view key, const nlohmann::json& value)>;

// options_set with a follow-up run after a successful change.
std::expected<nlohmann::json, std::string> options_set_then(const ipc::Call& call,
                                                            const OptionFollowUp& follow_up);

// The page's change of one option: terms_accepted is refused ("<key> isn't an option the page
// sets"), anything else goes through settings_set. Replies every stored option afterwards.
std::expected<nlohmann::json, std::string> options_set_in(Settings& settings, std::string_view key,
                                                          const nlohmann::json& value);

}  // namespace ot::settings
