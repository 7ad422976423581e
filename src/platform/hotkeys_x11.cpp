// System-wide hot keys as passive key grabs on the root window of GDK's X display. A grab
// matches its modifiers exactly, so each combination is grabbed once per state of Caps Lock and
// Num Lock. Grabs only see other programs' keys on a real X server: under a Wayland compositor
// the X server is Xwayland, which hears only its own clients' windows, so there is no facility.
#include "platform/hotkeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/report.hpp"

namespace ot::platform {

namespace {

struct KeyName {
  std::string_view name;
  KeySym keysym;
};

// Every key that has an accelerator, by its canonical name; one-character keys apart.
constexpr std::array<KeyName, 31> kNamedKeys{{
    {"Up", XK_Up},
    {"Down", XK_Down},
    {"Left", XK_Left},
    {"Right", XK_Right},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Prior},
    {"PageDown", XK_Next},
    {"Tab", XK_Tab},
    {"Enter", XK_Return},
    {"Space", XK_space},
    {"Escape", XK_Escape},
    {"Backspace", XK_BackSpace},
    {"NumAdd", XK_KP_Add},
    {"NumSubtract", XK_KP_Subtract},
    {"NumMultiply", XK_KP_Multiply},
    {"NumDivide", XK_KP_Divide},
    {"NumDecimal", XK_KP_Decimal},
    {"NumEnter", XK_KP_Enter},
    {"NumEqual", XK_KP_Equal},
    {"Num0", XK_KP_0},
    {"Num1", XK_KP_1},
    {"Num2", XK_KP_2},
    {"Num3", XK_KP_3},
    {"Num4", XK_KP_4},
    {"Num5", XK_KP_5},
    {"Num6", XK_KP_6},
    {"Num7", XK_KP_7},
    {"Num8", XK_KP_8},
    {"Num9", XK_KP_9},
    {"Help", XK_Insert},
}};

constexpr std::array<std::pair<char, KeySym>, 11> kPunctuation{{
    {'-', XK_minus},
    {'=', XK_equal},
    {'[', XK_bracketleft},
    {']', XK_bracketright},
    {'\\', XK_backslash},
    {';', XK_semicolon},
    {'\'', XK_apostrophe},
    {',', XK_comma},
    {'.', XK_period},
    {'/', XK_slash},
    {'`', XK_grave},
}};

std::optional<KeySym> keysym_for(std::string_view key) {
  if (key.size() == 1) {
    const char c = key[0];
    // Lower-case letters are the keys' first level, which is where the keymap lists them.
    if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    for (const auto& [ch, sym] : kPunctuation) {
      if (ch == c) return sym;
    }
    return std::nullopt;
  }
  for (const KeyName& named : kNamedKeys) {
    if (named.name == key) return named.keysym;
  }
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 20 && std::to_string(n) == key.substr(1)) return XK_F1 + (n - 1);
  }
  return std::nullopt;
}

// Where the keyboard's modifier keys sit in the modifier map; refreshed with the keymap.
struct ModifierMasks {
  unsigned alt = Mod1Mask;
  unsigned cmd = Mod4Mask;
  unsigned num_lock = Mod2Mask;

  static ModifierMasks read(Display* display) {
    ModifierMasks masks;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return masks;
    bool alt = false, cmd = false, num = false;
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
        if (code == 0) continue;
        const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
        const unsigned mask = 1u << mod;
        if (sym == XK_Alt_L && !alt) masks.alt = mask, alt = true;
        if (sym == XK_Super_L && !cmd) masks.cmd = mask, cmd = true;
        if (sym == XK_Num_Lock && !num) masks.num_lock = mask, num = true;
      }
    }
    XFreeModifiermap(map);
    return masks;
  }
};

struct Grab {
  Hotkey hotkey;
  GlobalHotkeys::Handler handler;
  KeyCode keycode = 0;
  unsigned modifiers = 0;
};

class X11Hotkeys : public GlobalHotkeys {
 public:
  X11Hotkeys(GdkDisplay* gdk_display, GdkWindow* root)
      : gdk_display_(gdk_display),
        display_(GDK_DISPLAY_XDISPLAY(gdk_display)),
        root_(root),
        root_xid_(GDK_WINDOW_XID(root)),
        masks_(ModifierMasks::read(display_)) {
    // A held key then repeats as presses alone, with no release between them.
    XkbSetDetectableAutoRepeat(display_, True, nullptr);
    gdk_window_add_filter(root_, &X11Hotkeys::filter, this);
    g_signal_connect(gdk_keymap_get_for_display(gdk_display_), "keys-changed",
                     G_CALLBACK(&X11Hotkeys::keys_changed), this);
  }

  // Made once and kept for the life of the process: the filter and the signal hold `this`.
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  void unregister_all() override {
    gdk_x11_display_error_trap_push(gdk_display_);
    for (const Grab& grab : grabs_) ungrab(grab);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
    grabs_.clear();
    down_.clear();
  }

  std::expected<Hotkey, std::string> hotkey(std::string_view accelerator) const override {
    Hotkey out;
    out.accelerator = std::string(accelerator);
    std::string_view rest = accelerator;
    for (;;) {
      const auto plus = rest.find('+');
      // The key itself never contains "+", so whatever follows the last one is the key.
      if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
      const std::string_view modifier = rest.substr(0, plus);
      if (modifier == "Ctrl") {
        out.ctrl = true;
      } else if (modifier == "Alt") {
        out.alt = true;
      } else if (modifier == "Shift") {
        out.shift = true;
      } else if (modifier == "Cmd") {
        out.cmd = true;
      } else {
        return std::unexpected(fmt::format("no modifier key {}", modifier));
      }
      rest.remove_prefix(plus + 1);
    }
    auto sym = keysym_for(rest);
    if (!sym) return std::unexpected(fmt::format("no key {} on an X keyboard", rest));
    out.keysym = *sym;
    return out;
  }

  std::expected<void, std::string> register_hotkey(const Hotkey& hotkey, Handler handler) override {
    Grab grab{hotkey, std::move(handler), 0, 0};
    if (auto taken = take(grab); !taken) return taken;
    grabs_.push_back(std::move(grab));
    return {};
  }

 private:
  std::array<unsigned, 4> lock_states() const {
    return {0u, LockMask, masks_.num_lock, LockMask | masks_.num_lock};
  }

  unsigned modifiers_of(const Hotkey& hotkey) const {
    return (hotkey.ctrl ? ControlMask : 0u) | (hotkey.shift ? ShiftMask : 0u) |
           (hotkey.alt ? masks_.alt : 0u) | (hotkey.cmd ? masks_.cmd : 0u);
  }

  // Grabs every lock state of the combination, or none of them.
  std::expected<void, std::string> take(Grab& grab) {
    grab.keycode = XKeysymToKeycode(display_, grab.hotkey.keysym);
    grab.modifiers = modifiers_of(grab.hotkey);
    if (grab.keycode == 0) {
      return std::unexpected(
          fmt::format("the keyboard has no key for {}", grab.hotkey.accelerator));
    }
    gdk_x11_display_error_trap_push(gdk_display_);
    for (unsigned locks : lock_states()) {
      XGrabKey(display_, grab.keycode, grab.modifiers | locks, root_xid_, False, GrabModeAsync,
               GrabModeAsync);
    }
    const int error = gdk_x11_display_error_trap_pop(gdk_display_);
    if (error == 0) return {};
    gdk_x11_display_error_trap_push(gdk_display_);
    ungrab(grab);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
    if (error == BadAccess) {
      return std::unexpected(
          fmt::format("another program has taken {} on this X display", grab.hotkey.accelerator));
    }
    return std::unexpected(fmt::format("the X server refused the grab, error {}", error));
  }

  void ungrab(const Grab& grab) {
    for (unsigned locks : lock_states()) {
      XUngrabKey(display_, grab.keycode, grab.modifiers | locks, root_xid_);
    }
  }

  void on_key(const XKeyEvent& event, bool press) {
    // The state holds the modifiers just before the event; the locks never matter.
    const unsigned relevant =
        (ControlMask | ShiftMask | masks_.alt | masks_.cmd) & ~(LockMask | masks_.num_lock);
    const unsigned modifiers = event.state & relevant;
    if (!press) {
      // The combination's modifiers may be let go first; the key's own release ends it.
      auto it = down_.find(event.keycode);
      if (it == down_.end()) return;
      const std::size_t index = it->second;
      down_.erase(it);
      released_at_[event.keycode] = event.time;
      if (index < grabs_.size()) grabs_[index].handler(false);
      return;
    }
    for (std::size_t i = 0; i < grabs_.size(); ++i) {
      if (grabs_[i].keycode != event.keycode || grabs_[i].modifiers != modifiers) continue;
      // A repeat: the key is still down, or (without detectable repeat) a release and a press
      // at the same instant.
      const auto last = released_at_.find(event.keycode);
      const bool repeat = down_.contains(event.keycode) ||
                          (last != released_at_.end() && last->second == event.time);
      down_[event.keycode] = i;
      if (!repeat) grabs_[i].handler(true);
      return;
    }
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Hotkeys*>(data);
    const auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (event->xkey.window != self->root_xid_) return GDK_FILTER_CONTINUE;
    self->on_key(event->xkey, event->type == KeyPress);
    return GDK_FILTER_REMOVE;
  }

  // Keycodes and modifier positions follow the keymap: take every combination again.
  static void keys_changed(GdkKeymap*, gpointer data) {
    auto* self = static_cast<X11Hotkeys*>(data);
    gdk_x11_display_error_trap_push(self->gdk_display_);
    for (const Grab& grab : self->grabs_) self->ungrab(grab);
    gdk_x11_display_error_trap_pop_ignored(self->gdk_display_);
    self->masks_ = ModifierMasks::read(self->display_);
    self->down_.clear();
    for (Grab& grab : self->grabs_) {
      if (auto taken = self->take(grab); !taken) {
        core::report_line(fmt::format("global hotkeys: {} is no longer active: {}",
                                      grab.hotkey.accelerator, taken.error()));
      }
    }
  }

  GdkDisplay* gdk_display_;
  Display* display_;
  GdkWindow* root_;
  Window root_xid_;
  ModifierMasks masks_;
  std::vector<Grab> grabs_;
  std::map<unsigned, std::size_t> down_;  // keycode held down -> its grab
  std::map<unsigned, Time> released_at_;
};

}  // namespace

std::expected<std::shared_ptr<GlobalHotkeys>, std::string> make_global_hotkeys() {
  constexpr std::string_view kNeedX11 = "global hotkeys need an X11 desktop";
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) return std::unexpected(std::string(kNeedX11));
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::unexpected(std::string(kNeedX11));
  return std::make_shared<X11Hotkeys>(display, gdk_get_default_root_window());
}

}  // namespace ot::platform
