// Internal to the GTK/WebKitGTK desktop shell: the application, its windows and the per-page
// outbox through which replies, events and channel messages reach a page. Main thread, except
// for the Outbox and channel members marked "any thread".
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/page_extension_messages.hpp"
#include "platform/render_policy.hpp"
#include "platform/shell.hpp"

namespace ot::shell::gtk {

class GtkApp;
class ShellWindow;
class ChannelImpl;

// The event that tells a page its window's desktop facts (ShellWindow::desktop_facts) anew.
inline constexpr std::string_view kWindowFactsEvent = "shell://window-facts";
// The desktop's title-bar button layout, in the toolkit's "left:right" form.
std::string desktop_decoration_layout();
// Whether the screen composites windows, so that transparent pixels show what lies behind.
bool desktop_composited();
// Whether something minimizes windows that ask for it (a window manager, on X11).
bool desktop_minimizes();

// Whether new output waits a moment for more of itself: only while a stream flows, that is
// within 3 ms after a delivery of at least 4 KiB of output. A key's echo never waits.
bool output_waits(std::size_t last_output_bytes, std::int64_t since_last_output_us);
// How long output must have been quiet before what a flood left in the page is released, in
// microseconds still to wait: 0 once it is time.
std::int64_t release_wait_us(std::int64_t since_last_output_us);

// Everything queued for one load of one page. A reload or a closed window closes the outbox,
// which wakes every blocked sender of its channels with an error and drops what was queued.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // One queued delivery. Bytes of one channel queued back to back are merged, so a fast
  // producer costs the page one call per batch rather than one per read.
  struct Item {
    enum class Kind { Bytes, Json, End, Reply, Event } kind;
    std::uint64_t id = 0;  // channel or request id
    std::string bytes;     // Bytes; Event: the event name
    Json value;            // Json, Reply, Event
    bool ok = true;        // Reply
    std::uint64_t credit = 0;
  };

  explicit Outbox(std::weak_ptr<ShellWindow> window) : window_(std::move(window)) {}

  // Any thread.
  void push(Item item);
  bool closed() const;
  void close();
  std::shared_ptr<ChannelImpl> channel(std::uint64_t id);  // made on first use
  void credit(std::uint64_t channel_id, std::uint64_t bytes);

  // Main thread: sends what is queued as one delivery, a script call until the web process's
  // extension has said it reaches this document, then a message to the extension tagged with
  // the document's generation. The switch falls between two deliveries, so nothing overtakes.
  void flush();
  void use_page_extension(std::uint64_t generation) { page_generation_ = generation; }
  bool through_extension() const { return page_generation_ != 0; }
  // Main thread: what the page sends leaves memory behind in both processes as output does (a
  // terminal's saved contents are megabytes of text), so it counts towards the same release.
  void note_page_message(std::size_t bytes) { note_output(bytes); }

 private:
  friend class ChannelImpl;
  void note_output(std::size_t bytes);  // main thread; page messages count here too
  void release_when_quiet(std::int64_t wait_us);
  mutable std::mutex mutex_;
  std::vector<Item> queue_;
  bool scheduled_ = false;
  std::int64_t last_output_us_ = 0;    // monotonic time of the last delivery with output
  std::size_t last_output_bytes_ = 0;  // how much output it carried
  bool closed_ = false;
  std::map<std::uint64_t, std::weak_ptr<ChannelImpl>> channels_;
  std::weak_ptr<ShellWindow> window_;
  std::uint64_t page_generation_ = 0;  // main thread; 0 while deliveries are scripts
  std::size_t unreleased_output_ = 0;  // main thread: output and page messages since a release
  bool release_pending_ = false;       // main thread: a quiet spell is awaited
};

class ChannelImpl : public Channel {
 public:
  // Bytes a page may have received and not yet processed, per channel. A busy page returns
  // credit only between its frames, so the window covers a flood's output for that long.
  static constexpr std::uint64_t kWindowBytes = 512 * 1024;

  ChannelImpl(std::weak_ptr<Outbox> outbox, std::uint64_t id)
      : outbox_(std::move(outbox)), id_(id) {}
  ~ChannelImpl() override;

  std::uint64_t id() const override { return id_; }
  std::expected<void, std::string> send(std::span<const std::byte> bytes) override;
  std::expected<void, std::string> send_json(const Json& value) override;
  bool closed() const override;

  void credit(std::uint64_t bytes);
  void close();

 private:
  std::expected<void, std::string> acquire(std::uint64_t bytes);

  std::weak_ptr<Outbox> outbox_;
  std::uint64_t id_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t in_flight_ = 0;
  bool closed_ = false;
};

class ReplyImpl : public Reply {
 public:
  ReplyImpl(std::weak_ptr<Outbox> outbox, std::uint64_t id) : outbox_(std::move(outbox)), id_(id) {}
  ~ReplyImpl() override;
  void ok(Json value) override { settle(true, std::move(value)); }
  void error(std::string text) override { settle(false, Json(std::move(text))); }
  bool settled() const override { return settled_.load(); }

 private:
  void settle(bool ok, Json value);
  std::weak_ptr<Outbox> outbox_;
  std::uint64_t id_;
  std::atomic<bool> settled_{false};
};

class ShellWindow : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  ShellWindow(GtkApp& app, const WindowOptions& options);
  ~ShellWindow() override;
  // related: a live view whose web process the new page shares; none starts a process of its
  // own. False when the toolkit refused.
  // spare_script: made as a spare, hidden, with this script before the page's own until taken.
  bool create(WebKitWebContext* context, WebKitWebView* related,
              const std::string* spare_script = nullptr);
  // A spare window: made hidden and never focused until taken, when it shows as a new one would.
  bool spare() const { return spare_; }
  void take_spare(const std::string& taken_script);
  // Gives a window not shown yet the size it will show at.
  void size_unshown();
  // A window held off the screen (until its page has loaded, or a taken spare until its page
  // knows) shows now.
  void show_held();
  bool page_loaded() const { return page_loaded_; }
  void destroy();

  const std::string& label() const override { return label_; }
  bool alive() const override { return window_ != nullptr; }
  void close() override;
  void minimize() override;
  void unminimize() override;
  void show() override;
  void focus() override;
  bool is_focused() const override;
  bool is_visible() const override;
  void toggle_maximize() override;
  void set_fullscreen(bool on) override;
  bool is_fullscreen() const override;
  void start_dragging() override;
  Frame frame() const override;
  std::optional<Frame> known_frame() const override;
  void set_frame(const Frame& frame) override;
  void set_title(const std::string& title) override;
  void edit_copy() override;
  void edit_paste() override;
  std::string page_transport() const override;

  void hide();
  void set_menu_bar(GtkWidget* bar);  // takes ownership; nullptr removes it

  // What the page draws its frame by: {layout: the desktop's button layout, composited: the
  // window shows what lies behind its transparent pixels, maximized, menuBar: the window has a
  // menu bar for the page to make room for}.
  Json desktop_facts() const;
  bool see_through() const;
  // The view's ground follows compositing, and the page hears the facts again.
  void follow_desktop();
  // The toolkit's resize drag from the page's last press, on an edge named North, SouthEast and
  // so on; false for another name. Nothing while maximized or full screen.
  bool start_resize_dragging(std::string_view direction);
  // What the desktop does on a press of that button ("middle", "right") on the title bar; false
  // for another button.
  bool titlebar_click(std::string_view button);
  // Lays the menu bar over the page's row for it: top and height in the page's pixels, its words
  // in the page's colours.
  void place_menu_row(double top, double height, const std::string& text,
                      const std::string& accent);
  GtkWidget* menu_bar() const { return menu_bar_; }
  GtkWidget* view_widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* web_view() const { return view_; }
  GtkApp& app() const { return app_; }
  // After its web process ended: the page loads again, in `beside`'s web process when given
  // (a new view of the page in place of the old), else in a process of its own.
  void revive_page(WebKitWebView* beside);
  // Its page has lost its web process and has not been loaded again yet.
  bool page_lost() const { return page_lost_; }
  void lose_page() { page_lost_ = true; }
  // A line across the top of the window (and its title meanwhile) saying why the page is gone;
  // it goes once the page has loaded again.
  void show_notice(const std::string& text);
  void clear_notice();

  // Events reach a page only while it listens for them.
  bool listens(const std::string& event) const { return listened_.count(event) > 0; }
  void listen(const std::string& event) { listened_.insert(event); }
  void unlisten(const std::string& event) { listened_.erase(event); }
  std::shared_ptr<Outbox> outbox() const { return outbox_; }
  void run_script(const std::string& script);
  void send_to_page(WebKitUserMessage* message);  // takes a floating message
  // Asks the page's extension to collect what the page's script no longer holds; counted once
  // the extension has done it.
  void release_page_memory(std::uint64_t generation);
  int page_releases() const { return page_releases_; }
  // Requests waiting their turn behind one being parsed, with it.
  std::size_t waiting_requests() const { return inbound_.size(); }
  void notify(WindowEvent event);
  std::string scheme_prefix() const;

  // Signal handlers.
  void on_message(std::string text);
  void on_page_message(WebKitUserMessage* message);
  void on_load_committed();
  void on_load_finished();
  void on_destroy();
  void on_configure();
  void on_button_press(GdkEventButton* event);
  void on_button_release(GdkEventButton* event);
  bool on_key_press(GdkEventKey* event);
  bool hold_key(GdkEventKey* event);  // true when the key waits for the page
  void release_keys();
  void on_state(GdkEventWindowState* event);
  void on_drag_motion(int x, int y);
  void on_drag_leave();
  void on_drag_drop(int x, int y);
  void on_drag_data(GtkSelectionData* data, int x, int y);
  void on_focus_in();

 private:
  // A page's message waiting its turn: a large one while a worker parses it, and the requests
  // that came after it.
  struct Inbound {
    std::shared_ptr<Outbox> box;  // of the document that sent it
    std::optional<Json> message;  // empty while being parsed
    std::size_t size = 0;
    bool aside = false;  // a large request being parsed whose command runs off the main thread
  };
  void drain_inbound();
  void dispatch(Json& message, const std::shared_ptr<Outbox>& box, std::size_t size);
  void handle_builtin(const std::string& cmd, const Json& args,
                      const std::shared_ptr<Reply>& reply);
  void emit_drag(std::string_view name, Json payload);
  // The web view in the box, with its scripts, settings and signals, loading the page.
  void make_view(WebKitWebView* related);
  // Realized and given its size, not mapped.
  void lay_out_unshown();
  void hold_show(guint bound_ms);
  void drop_held_show();
  void load_page();
  void drop_menu_css();

  GtkApp& app_;
  WebKitWebContext* context_ = nullptr;
  WindowOptions options_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  // Holds the view, and the menu bar over the page's row for it.
  GtkWidget* overlay_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkCssProvider* menu_css_ = nullptr;  // the bar's look over this window's page
  // The view was made with a transparent ground. The engine keeps drawing a view made opaque into
  // an opaque surface, so one made while nothing composited stays opaque, and its frame square.
  bool view_made_clear_ = false;
  WebKitWebView* view_ = nullptr;
  // While a spare: the view sits here, drawn though on no screen, until taken.
  GtkWidget* offscreen_ = nullptr;
  std::shared_ptr<Outbox> outbox_;
  std::set<std::string> listened_;
  Frame last_frame_{};
  bool have_frame_ = false;
  bool spare_ = false;
  WebKitUserScript* spare_script_ = nullptr;  // while a spare, in the view's content manager
  // Held off the screen: it shows once its page has loaded (a taken spare: has run the taken
  // script), or after a bound.
  bool show_pending_ = false;
  guint show_bound_source_ = 0;
  bool page_loaded_ = false;
  GdkWindowState state_ = GdkWindowState(0);
  guint press_button_ = 0;
  double press_root_x_ = 0, press_root_y_ = 0;
  guint32 press_time_ = 0;
  GdkEvent* press_event_ = nullptr;  // the last press, for the window manager's menu
  // A drag in progress over the page: GTK reports leave before drop, so leave waits a turn.
  bool drag_active_ = false;
  bool drag_entered_ = false;
  std::vector<std::string> drag_paths_;
  guint drag_leave_source_ = 0;
  std::deque<std::shared_ptr<Inbound>> inbound_;  // main thread
  bool caret_hidden_ = false;                     // the page's focused element hides its caret
  // Keys pressed before the page's document can take them, in order, until it says it can.
  std::vector<GdkEvent*> held_keys_;
  bool page_takes_keys_ = false;
  int page_releases_ = 0;
  gint64 trim_us_ = 0;  // how long the app's own part of the last release took
  bool page_lost_ = false;
  GtkWidget* notice_ = nullptr;        // in the box, above the view, while a notice shows
  GtkWidget* notice_label_ = nullptr;  // in the notice
  std::string title_;                  // the page's title, shown again when a notice goes
};

class GtkApp : public App, public menu::MenuHost {
 public:
  GtkApp(Config config, Hooks hooks);
  ~GtkApp() override;
  bool init(std::string& error);

  int run() override;
  void exit(int code) override;
  std::shared_ptr<Window> open_window(const WindowOptions& options) override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  void show_app() override;
  void hide_app() override;
  void keep_spare_window(std::function<std::optional<WindowOptions>()> make,
                         std::string wait_script, std::string taken_script) override;
  std::shared_ptr<Window> take_spare_window() override;
  void emit_all(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  menu::MenuHost& menus() override { return *this; }
  core::StateRegistry& state() override { return state_; }

  // MenuHost
  void set_menu_bar(const menu::Menu& menu) override;
  void set_accelerator(const std::string& id, const std::string& text) override;
  std::expected<void, std::string> popup(const std::string& window_label,
                                         const menu::Menu& menu) override;

  const Config& config() const { return config_; }
  const Hooks& hooks() const { return hooks_; }
  const RenderPolicy& render_policy() const { return render_policy_; }
  std::shared_ptr<ShellWindow> shell_window(std::string_view label) const;
  void attach_menu_bar(ShellWindow& window);
  void window_destroyed(ShellWindow& window);
  // A window's page lost its web process (every window hears it in turn, all sharing it). Once
  // the engine is done telling them, one window reloads and the others make their pages again
  // in the process that reload starts; when the process keeps ending soon after, each time a
  // little later, and the windows say so meanwhile.
  void revive_page(ShellWindow& window);
  // The spare's page lost its web process: it is made again once the app is quiet.
  void spare_lost();
  void ipc(Request& request);
  menu::StandardActions standard_actions(const std::string& label);
  // Compositing or the desktop's button layout changed: every window follows.
  void desktop_changed();

 private:
  void emit(const std::string* label, const std::string& event, const Json& payload);
  WebKitWebView* related_view() const;
  void drop_warm_view();
  void schedule_spare();
  void make_spare();
  void drop_spare();
  void revive_waiting();
  // The display has its first seat: the windows get the menu bars they went without.
  static void on_seat_added(GdkDisplay* display, GdkSeat* seat, gpointer self);

  Config config_;
  Hooks hooks_;
  core::StateRegistry state_;
  WebKitWebContext* context_ = nullptr;
  RenderPolicy render_policy_;
  std::vector<std::shared_ptr<ShellWindow>> windows_;
  std::optional<menu::Menu> menu_bar_;
  gulong seat_added_ = 0;               // waiting for a seat to attach the menu bars
  GtkWidget* about_ = nullptr;          // the About panel, made when first asked for and kept
  std::weak_ptr<ShellWindow> revived_;  // the first window to reload after the web process ended
  std::int64_t revived_at_ = 0;         // when, monotonic microseconds
  // Windows whose page lost its web process, waiting for revive_timer_ to load it again.
  std::vector<std::weak_ptr<ShellWindow>> reviving_;
  guint revive_timer_ = 0;
  std::string revive_notice_;  // what the waiting windows say meanwhile; empty: nothing
  int ends_in_a_row_ = 0;      // web process ends, each soon after the pages came back
  // From the loop's start until the first window has a view: a view with no window whose only
  // work is to start the web process while the set-up reads the stores.
  WebKitWebView* warm_view_ = nullptr;
  bool setup_done_ = false;
  std::function<std::optional<WindowOptions>()> spare_make_;
  std::string spare_wait_script_;
  std::string spare_taken_script_;
  std::shared_ptr<ShellWindow> spare_;  // made ahead, hidden, not one of windows_
  guint spare_timer_ = 0;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  // Minimized by Hide, and brought back by showing the app.
  std::vector<std::weak_ptr<ShellWindow>> hidden_;
};

// The bridge script with the window's own values filled in; blink_timeout is the desktop's
// caret blink timeout in seconds (0: never), facts the window's desktop facts as it is made.
std::string bridge_script(const std::string& label, int blink_timeout, const Json& facts);

// How a web view draws under the run's policy: the engine's compositing and WebGL.
void apply_render_policy(WebKitSettings* settings, const RenderPolicy& policy);

// The folder of the web process extension, beside the running program; empty when it has none.
std::string page_extension_folder();

}  // namespace ot::shell::gtk
