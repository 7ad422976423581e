// The desktop shell: native windows that each host one web view showing the embedded page, the
// script bridge (invoke, channels, events), run and window events, and the application object
// that owns them. Everything here runs on the main thread unless a member says "any thread".
// App code talks only to this header; the GTK/WebKitGTK implementation lives in shell_gtk*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state_registry.hpp"
#include "platform/menu.hpp"

namespace ot::shell {

using Json = nlohmann::json;

// Answers the decompressed bytes of a page file by its path ("/index.html"), or none.
using AssetProvider = std::function<std::optional<std::string>(std::string_view path)>;

// The shell's own built-in commands a page may call; everything else of the shell's is refused.
struct Grant {
  bool dialog_open = false;
  bool event_listen = false;  // listen and stop listening
  bool window_close = false;
  bool window_minimize = false;
  bool window_toggle_maximize = false;
  bool window_internal_toggle_maximize = false;  // double-click on a drag region
  bool window_start_dragging = false;
  bool window_set_fullscreen = false;
  bool window_is_fullscreen = false;
  bool window_facts = false;                  // the desktop facts the page draws its frame by
  bool window_start_resize_dragging = false;  // a press on an edge of the page
  bool window_titlebar_click = false;         // middle and right clicks on a drag region
  bool window_menu_row = false;               // where the page keeps the menu bar's row
};

struct Config {
  std::string product_name;  // also the default window title
  std::string version;
  std::string identifier;     // reverse-DNS id; names the program to the desktop
  std::string scheme = "ot";  // custom URI scheme the page is served under (ot://localhost/...)
  std::string csp;            // content security policy sent with every HTML answer
  Grant grant;
  AssetProvider assets;
  // Page files that only draw with WebGL: in a run without WebGL each is answered with a script
  // that defines nothing, so no page parses what can't draw there.
  std::vector<std::string> webgl_only_assets;
  // Where pages keep their local storage; empty keeps it in memory for this run only.
  std::string web_data_dir;
  std::vector<std::uint8_t> icon_rgba;  // square RGBA pixels; empty for none
  int icon_size = 0;
};

struct Frame {
  double x = 0, y = 0, w = 0, h = 0;
};

struct WindowOptions {
  std::string label;
  std::string path = "/index.html";
  std::string title;
  double width = 1280, height = 800;
  double min_width = 0, min_height = 0;
  std::optional<std::pair<double, double>> position;  // none: centred on the screen
  bool focused = true;                                // take the focus when the window opens
  bool decorations = false;                           // native title bar and frame
  bool transparent = true;                            // window and web view background
  // Shows once its page says it has drawn what the window should first show, rather than when
  // the page has loaded (or kDrawnShowBoundMs after that, if the page never says).
  bool shows_when_drawn = false;
  std::string init_script;  // runs in the main frame before any page script
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // False once the native window is gone; every operation below is then a no-op.
  virtual bool alive() const = 0;
  virtual void close() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_visible() const = 0;
  virtual void toggle_maximize() = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual bool is_fullscreen() const = 0;
  // Starts a window move with the pointer button that was last pressed in the page.
  virtual void start_dragging() = 0;
  // Outer position and inner size, in points.
  virtual Frame frame() const = 0;
  // The same, or none where the display can't tell a window's position (Wayland) or the window
  // is gone: what is saved for the next launch.
  virtual std::optional<Frame> known_frame() const {
    return alive() ? std::optional(frame()) : std::nullopt;
  }
  virtual void set_frame(const Frame& frame) = 0;
  virtual void set_title(const std::string& title) = 0;
  // WebKit editing commands for the standard Copy and Paste items.
  virtual void edit_copy() = 0;
  virtual void edit_paste() = 0;
  // How the current document receives what the core sends it: "extension" once the web
  // process's extension has taken its traffic over, "script" before that and without it.
  virtual std::string page_transport() const { return "script"; }
};

// PageLost: the window's web process ended under its page, which reloads from the start.
enum class WindowEvent { Moved, Resized, Focused, Unfocused, Destroyed, PageLost };
enum class RunEvent { Exit, Reopen };

// One page-to-core stream: bytes or JSON values, delivered in order and batched. A bounded window
// of bytes may be in flight; the page returns credit as its consumer finishes each message.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint64_t id() const = 0;
  // Any thread. Blocks while the window is full; fails as soon as the page side is gone.
  virtual std::expected<void, std::string> send(std::span<const std::byte> bytes) = 0;
  virtual std::expected<void, std::string> send_json(const Json& value) = 0;
  virtual bool closed() const = 0;
};

// Settles one page promise exactly once; later calls are ignored. Any thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void ok(Json value) = 0;
  virtual void error(std::string text) = 0;
  virtual bool settled() const = 0;
};

struct Request {
  std::string name;
  Json args = Json::object();
  bool raw_bytes = false;  // the body was bytes, not a JSON object
  std::string window_label;
  std::shared_ptr<Reply> reply;
  // Resolves a channel value found in args; none when the value is not a channel of this page.
  std::function<std::shared_ptr<Channel>(const Json& value)> channel;
};

class App;

struct Hooks {
  std::function<void(App&)> setup;  // once, on the main thread, when the loop starts
  // Returns false when no command of that name exists; true means the reply is or will be settled.
  std::function<bool(App&, Request&)> ipc;
  // Whether the command of that name runs off the main thread, so that its effect is not ordered
  // with the requests sent after it; unset, every command keeps its place.
  std::function<bool(std::string_view)> runs_aside;
  std::function<void(App&, Window&, WindowEvent)> window_event;
  std::function<void(App&, RunEvent)> run_event;
  std::function<void(App&, const std::string& window_label, const std::string& id)> menu_event;
  std::function<std::optional<menu::Menu>(App&)> menu_builder;  // menu bar for each new window
};

class App {
 public:
  virtual ~App() = default;
  // Builds the application; fails with the shell's sentence (no display, for one).
  static std::expected<std::unique_ptr<App>, std::string> build(Config config, Hooks hooks);

  // Runs the event loop until exit() or the last window closes; returns the exit code.
  virtual int run() = 0;
  // Any thread. The loop ends after the current event, the Exit run event fires, then the
  // process exits with the code.
  virtual void exit(int code) = 0;

  virtual std::shared_ptr<Window> open_window(const WindowOptions& options) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;  // creation order
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  // Unhides the application (every window shown again).
  virtual void show_app() = 0;
  virtual void hide_app() = 0;
  // A window made ahead, hidden, while the app is quiet: its page loads and waits, and the next
  // new window is that window shown. make answers the options of the window it would be (its
  // page holds until taken), or none for no spare now. wait_script runs before the page's own
  // scripts while it is a spare, and never again once taken (a reload included); taken_script
  // runs in its page when it is taken. The spare is no window of windows() until taken; taking it
  // shows and focuses it. None when there is no spare whose page has loaded.
  virtual void keep_spare_window(std::function<std::optional<WindowOptions>()> make,
                                 std::string wait_script, std::string taken_script) {
    (void)make;
    (void)wait_script;
    (void)taken_script;
  }
  virtual std::shared_ptr<Window> take_spare_window() { return nullptr; }

  // Any thread. Events reach only pages that listen for the name.
  virtual void emit_all(const std::string& event, const Json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;

  virtual menu::MenuHost& menus() = 0;
  virtual core::StateRegistry& state() = 0;
};

// Any thread, before or during the loop: runs fn on the main thread, in posting order.
void post_to_main(std::function<void()> fn);

// Shell event names of the drag-and-drop events a page sees for real drags and played ones.
inline constexpr std::string_view kDragEnter = "shell://drag-enter";
inline constexpr std::string_view kDragOver = "shell://drag-over";
inline constexpr std::string_view kDragDrop = "shell://drag-drop";
inline constexpr std::string_view kDragLeave = "shell://drag-leave";

}  // namespace ot::shell
