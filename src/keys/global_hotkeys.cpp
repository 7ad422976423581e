#include "keys/global_hotkeys.hpp"

#include <fmt/format.h>

#include <map>

#include "core/smoke.hpp"
#include "keys/binding.hpp"
#include "keys/keys_state.hpp"

namespace ot::keys {

std::expected<std::string, std::string> check_global_hotkey(const Table& table,
                                                            std::string_view binding) {
  auto accelerator = binding_accelerator(binding);
  auto steps = parse_binding(binding);
  if (!accelerator || !steps) {
    return std::unexpected(std::string(
        "a global hotkey must be one key with modifiers (no chord, mouse button or fn)"));
  }
  const BindingStep& step = steps->front();
  // After the accelerator check the only function keys left are F1 to F20.
  const bool function_key = step.key.size() >= 2 && step.key[0] == 'F' &&
                            step.key.find_first_not_of("0123456789", 1) == std::string::npos;
  if (!function_key && !step.has(Modifier::Ctrl) && !step.has(Modifier::Alt) &&
      !step.has(Modifier::Cmd)) {
    return std::unexpected(std::string(
        "a global hotkey needs ⌘, ⌃ or ⌥ (or an F-key), or it would take that key from every "
        "app"));
  }
  for (const Reserved& reserved : table.reserved) {
    if (canonical_binding(reserved.keys) == *accelerator) {
      return std::unexpected(fmt::format("macOS uses it: it {}", reserved.why));
    }
  }
  return *accelerator;
}

void register_global_hotkeys(shell::App& app) {
  auto keys = app.state().get<Keys>();
  if (!keys) return;
  const BindingMap global = keys_overrides_snapshot(*keys).global;
  std::map<std::string, std::string> status;
  if (core::is_smoke()) {
    for (const auto& [id, list] : global) {
      for (const std::string& binding : list) status[binding] = "not registered in test runs";
    }
  }
  // Outside self-test runs the hot keys go to the desktop's shortcut facility when there is one;
  // without it nothing is registered and no status is recorded.
  keys->set_global_status(std::move(status));
}

}  // namespace ot::keys
