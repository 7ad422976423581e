/*
 * Decides whether one binding may be a system-wide hot key, and replaces the registered hot keys
 * with those in the Keys state. A registration pass works on a snapshot of the overrides, clears
 * what the facility holds, then puts each binding through the same check the overrides parser
 * uses. Outcomes are collected in a local map keyed by the binding text and handed to Keys in one
 * call at the end, so readers of the state never see a half-filled map.
 */
#include "keys/global_hotkeys.hpp"

#include <fmt/format.h>

#include <map>

#include "core/platform_text.hpp"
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
  // F5 passes with no modifier. The letter F is one character long, so it doesn't count as a
  // function key and needs Ctrl, Alt or Cmd like other keys; a modifier outside these three isn't
  // enough.
  if (!function_key && !step.has(Modifier::Ctrl) && !step.has(Modifier::Alt) &&
      !step.has(Modifier::Cmd)) {
    return std::unexpected(std::string(core::platform_text(core::Text::HotkeyNeedsModifier)));
  }
  for (const Reserved& reserved : table.reserved) {
    // Canonical form on the reserved side keeps a difference in spelling from hiding a match; an
    // entry without a canonical form matches nothing.
    if (canonical_binding(reserved.keys) == *accelerator) {
      return std::unexpected(
          fmt::format(fmt::runtime(core::platform_text(core::Text::HotkeyReserved)), reserved.why));
    }
  }
  return *accelerator;
}

void register_global_hotkeys(shell::App& app) {
  auto keys = app.state().get<Keys>();
  if (!keys) return;
  // A copy, so the Keys lock isn't held while the facility is called below.
  const BindingMap global = keys_overrides_snapshot(*keys).global;
  std::map<std::string, std::string> status;
  if (core::is_smoke()) {
    for (const auto& [id, list] : global) {
      for (const std::string& binding : list) status[binding] = "not registered in test runs";
    }
    keys->set_global_status(std::move(status));
    return;
  }
  auto shortcuts = app.state().get<GlobalShortcuts>();
  // The old set goes first, so a hot key dropped from the overrides stops firing and one that
  // stays can be registered again.
  if (shortcuts) shortcuts->facility->unregister_all();
  const Table& table = command_table();
  // BindingMap is ordered, so commands go in byte order of their ids.
  for (const auto& [id, list] : global) {
    for (const std::string& binding : list) {
      // Checked again here because the facility takes the accelerator text the check returns; a
      // refusal costs this binding only.
      auto accelerator = check_global_hotkey(table, binding);
      if (!accelerator) {
        status[binding] = accelerator.error();
        continue;
      }
      // Without a facility nothing can be registered; saying so beats a hot key that looks
      // active and never fires.
      if (!shortcuts) {
        status[binding] = std::string(kNoHotkeyDesktop);
        continue;
      }
      auto hotkey = shortcuts->facility->hotkey(*accelerator);
      std::expected<void, std::string> registered =
          hotkey ? shortcuts->facility->register_hotkey(
                       *hotkey,
                       [&app, id, on = shortcuts->on_shortcut](bool pressed) {
                         // The id and the handler are copied into the callback, which outlives
                         // this loop, but app is a reference and must outlive the registration.
                         if (on) on(id, app, pressed);
                       })
                 : std::expected<void, std::string>(std::unexpected(hotkey.error()));
      status[binding] =
          registered ? std::string("ok")
                     : fmt::format(fmt::runtime(core::platform_text(core::Text::HotkeyRefused)),
                                   registered.error());
    }
  }
  keys->set_global_status(std::move(status));
}

}  // namespace ot::keys
