// The desktop's system-wide hot keys: keys that reach the application while another one is in
// front. Main thread only: the facility lives on the toolkit's display connection, and handlers
// are called from its event loop. Made by the program's main, used by the key-bindings module.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ot::platform {

// One combination as the facility understands it: a key and its modifiers.
struct Hotkey {
  std::string accelerator;  // the accelerator text it came from ("Ctrl+Alt+Cmd+Q")
  unsigned long keysym = 0;
  bool ctrl = false, alt = false, shift = false, cmd = false;
};

class GlobalHotkeys {
 public:
  // Called with true when the combination is pressed and false when it is let go; a held key's
  // auto-repeat is no new press.
  using Handler = std::function<void(bool pressed)>;

  virtual ~GlobalHotkeys() = default;
  // Frees every combination this facility holds, so other programs may take them.
  virtual void unregister_all() = 0;
  // The combination for an accelerator text (modifiers Ctrl, Alt, Shift, Cmd each followed by
  // "+", then the key), or why it has none.
  virtual std::expected<Hotkey, std::string> hotkey(std::string_view accelerator) const = 0;
  // Takes the combination system-wide, or says why the desktop refused it.
  virtual std::expected<void, std::string> register_hotkey(const Hotkey& hotkey,
                                                           Handler handler) = 0;
};

// The facility of the running desktop, or the reason there is none (a desktop whose key grabs
// would only see this application's own windows, for one). Call after the toolkit is started.
std::expected<std::shared_ptr<GlobalHotkeys>, std::string> make_global_hotkeys();

}  // namespace ot::platform
