// The key-binding grammar: the one canonical spelling of a binding ("Shift+Cmd+D", the chord
// "Cmd+K Cmd+T") and which bindings a menu item can show as its accelerator. Pure functions;
// any thread. The page carries the same rules in ui/commands.js; a shared table of cases keeps
// the two in step.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::keys {

// In canonical order; a step's modifiers are a set of these bits.
enum class Modifier : unsigned { Ctrl = 1, Alt = 2, Shift = 4, Cmd = 8, Fn = 16 };

inline constexpr std::size_t kMaxBindingBytes = 100;
inline constexpr std::size_t kMaxKeyBytes = 32;

struct BindingStep {
  unsigned modifiers = 0;
  std::string key;  // the canonical key name

  bool has(Modifier m) const { return (modifiers & static_cast<unsigned>(m)) != 0; }
  // Modifiers in the order Ctrl, Alt, Shift, Cmd, Fn, each followed by "+", then the key.
  std::string text() const;
};

// The one or two steps of a binding text; none when it isn't a valid binding.
std::optional<std::vector<BindingStep>> parse_binding(std::string_view text);

// The canonical text of a binding; none when it isn't one.
std::optional<std::string> canonical_binding(std::string_view text);

// The accelerator text a menu item can show for the binding (its canonical text); none for
// chords, Fn, mouse buttons, the wheel and keys a menu can't show.
std::optional<std::string> binding_accelerator(std::string_view text);

// A binding as this system writes it for a person: modifiers in the order Ctrl, Shift, Alt, Super,
// each followed by "+", then the key ("Ctrl+Shift+T", "Alt+1", "Super+D", "Insert"); a chord's
// two steps apart by a space. The page writes keys by the same table. None when it isn't a
// binding.
std::optional<std::string> shown_binding(std::string_view text);

// Mouse buttons and wheel directions never form chords and have no accelerator.
bool is_mouse_or_wheel_key(std::string_view key);

}  // namespace ot::keys
