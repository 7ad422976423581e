// One native window holding one web view: its options, window operations, and the signals that
// become window events, drag-and-drop events and Super-as-Meta key and click events. Main
// thread only.
#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/env.hpp"
#include "core/report.hpp"
#include "platform/caret_gtk.hpp"
#include "platform/menu_gtk.hpp"
#include "platform/seat_gtk.hpp"
#include "platform/shell_gtk.hpp"

namespace ot::shell::gtk {

namespace {

ShellWindow* self_of(gpointer data) {
  return static_cast<ShellWindow*>(data);
}

// WebKitGTK reports Super as neither metaKey nor anything else the page can bind; the page
// binds "cmd" to metaKey, so Super becomes Meta before WebKit sees the key, or the click (a
// Super+click opens a link, as Cmd-click does on the Mac).
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (event->state & GDK_SUPER_MASK) event->state = GdkModifierType(event->state | GDK_META_MASK);
  return FALSE;
}

// A click carries only the modifier bit Super sits on (Mod4 on X11), which the keymap names. Only
// Super is taken from the names: Meta shares Alt's bit in the usual keymaps, and an Alt+click
// must stay one.
void super_click_as_meta(GdkEventButton* event) {
  GdkDisplay* display =
      event->window != nullptr ? gdk_window_get_display(event->window) : gdk_display_get_default();
  if (display == nullptr) return;
  auto named = GdkModifierType(event->state);
  gdk_keymap_add_virtual_modifiers(gdk_keymap_get_for_display(display), &named);
  if (named & GDK_SUPER_MASK) event->state |= GDK_META_MASK;
}

gboolean on_key_press_cb(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  on_key(widget, event, nullptr);
  if (self_of(data)->hold_key(event)) return TRUE;
  return self_of(data)->on_key_press(event) ? TRUE : FALSE;
}

gboolean on_key_release_cb(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  on_key(widget, event, nullptr);
  return self_of(data)->hold_key(event) ? TRUE : FALSE;
}

gboolean on_button_press_cb(GtkWidget*, GdkEventButton* event, gpointer data) {
  super_click_as_meta(event);
  self_of(data)->on_button_press(event);
  return FALSE;
}

gboolean on_button_release_cb(GtkWidget*, GdkEventButton* event, gpointer data) {
  super_click_as_meta(event);
  self_of(data)->on_button_release(event);
  return FALSE;
}

gboolean on_configure_cb(GtkWidget*, GdkEventConfigure*, gpointer data) {
  self_of(data)->on_configure();
  return FALSE;
}

gboolean on_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  self_of(data)->on_state(event);
  return FALSE;
}

gboolean on_focus_in_cb(GtkWidget*, GdkEvent*, gpointer data) {
  self_of(data)->on_focus_in();
  return FALSE;
}

gboolean on_focus_out_cb(GtkWidget*, GdkEvent*, gpointer data) {
  // The setting is the whole process's: a dialog of ours in front blinks its caret as usual.
  caret_quiet(false);
  self_of(data)->notify(WindowEvent::Unfocused);
  return FALSE;
}

void on_destroy_cb(GtkWidget*, gpointer data) {
  self_of(data)->on_destroy();
}

void on_message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  self_of(data)->on_message(text);
  g_free(text);
}

gboolean on_user_message_cb(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  self_of(data)->on_page_message(message);
  return TRUE;
}

void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) self_of(data)->on_load_committed();
  // A page whose script never said it takes keys gets them once it has loaded all the same.
  if (event == WEBKIT_LOAD_FINISHED) self_of(data)->on_load_finished();
}

// The page is ours alone: it never navigates away from the embedded files nor opens windows.
gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string prefix = self_of(data)->scheme_prefix();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      std::string_view(uri).starts_with(prefix)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_context_menu_cb(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                            gpointer) {
  return TRUE;  // the page shows its own menus; WebKit's reload/inspect items never appear
}

// The windows share one web process, so every one of them hears this when it ends. The core is
// told first, so the reloaded page finds its window's sessions staged again and its terminals,
// which ran on meanwhile, waiting to be attached.
void on_web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                  gpointer data) {
  // A spare has nothing to bring back: it is made again later, beside the revived windows.
  if (self_of(data)->spare()) {
    self_of(data)->app().spare_lost();
    return;
  }
  core::report("shell",
               fmt::format("the page of {} stopped ({}); reloading it", self_of(data)->label(),
                           reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended"));
  self_of(data)->notify(WindowEvent::PageLost);
  self_of(data)->app().revive_page(*self_of(data));
}

gboolean on_drag_motion_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  self_of(data)->on_drag_motion(x, y);
  return FALSE;
}

void on_drag_leave_cb(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  self_of(data)->on_drag_leave();
}

gboolean on_drag_drop_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  self_of(data)->on_drag_drop(x, y);
  return FALSE;
}

void on_drag_data_cb(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection,
                     guint, guint, gpointer data) {
  self_of(data)->on_drag_data(selection, x, y);
}

Json position(int x, int y) {
  return Json{{"x", x}, {"y", y}};
}

// A window never opens larger than the work area of the monitor it opens on: a saved size from a
// larger screen, or the default size on a small one, would leave its edges, and the title bar
// and buttons its page draws there, out of reach. One made smaller so is also moved inside the
// area; a window that fits keeps its place, cascaded or saved. The minimum gives way where the
// area is smaller still.
// Returns the work area the window was fitted to; none when the display tells of none.
std::optional<GdkRectangle> fit_work_area(GtkWidget* window, WindowOptions& options) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = nullptr;
  if (options.position) {
    monitor = gdk_display_get_monitor_at_point(display, int(std::lround(options.position->first)),
                                               int(std::lround(options.position->second)));
  } else {
    monitor = gdk_display_get_primary_monitor(display);
  }
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  const bool shrunk = options.width > area.width || options.height > area.height;
  options.width = std::min(options.width, double(area.width));
  options.height = std::min(options.height, double(area.height));
  options.min_width = std::min(options.min_width, options.width);
  options.min_height = std::min(options.min_height, options.height);
  if (shrunk && options.position) {
    auto& [x, y] = *options.position;
    x = std::clamp(x, double(area.x), double(area.x + area.width) - options.width);
    y = std::clamp(y, double(area.y), double(area.y + area.height) - options.height);
  }
  return area;
}

// Takes a widget out of its container and gives it to `add`, holding it meanwhile: its container
// held its last reference.
template <typename Add>
void move_widget(GtkWidget* widget, GtkWidget* from, Add add) {
  g_object_ref(widget);
  gtk_container_remove(GTK_CONTAINER(from), widget);
  add(widget);
  g_object_unref(widget);
}

}  // namespace

void apply_render_policy(WebKitSettings* settings, const RenderPolicy& policy) {
  webkit_settings_set_hardware_acceleration_policy(
      settings, policy.compositing ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, policy.webgl);
}

ShellWindow::ShellWindow(GtkApp& app, const WindowOptions& options)
    : app_(app), options_(options), label_(options.label) {}

ShellWindow::~ShellWindow() {
  if (spare_script_) webkit_user_script_unref(spare_script_);
  if (show_bound_source_) g_source_remove(show_bound_source_);
  if (drag_leave_source_) g_source_remove(drag_leave_source_);
  for (GdkEvent* event : held_keys_) gdk_event_free(event);
  if (press_event_) gdk_event_free(press_event_);
  drop_menu_css();
}

std::string ShellWindow::scheme_prefix() const {
  return app_.config().scheme + "://localhost/";
}

// A page that has not loaded by then (its web process is slow to start on a busy machine, or
// ended) leaves its window shown all the same, as it would have been without waiting.
constexpr guint kLoadShowBoundMs = 3000;

// A page that means to say when it has drawn and doesn't (it has no output to show, or it failed)
// has its window shown this long after its load all the same.
constexpr guint kDrawnShowBoundMs = 1000;

bool ShellWindow::create(WebKitWebContext* context, WebKitWebView* related,
                         const std::string* spare_script) {
  context_ = context;
  const bool spare = spare_script != nullptr;
  spare_ = spare;
  if (spare) {
    spare_script_ =
        webkit_user_script_new(spare_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  }
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return false;

  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, options_.title.c_str());
  gtk_window_set_role(win, label_.c_str());
  gtk_window_set_decorated(win, options_.decorations);
  const std::optional<GdkRectangle> area = fit_work_area(window_, options_);
  gtk_window_set_default_size(win, int(std::lround(options_.width)),
                              int(std::lround(options_.height)));
  if (options_.min_width > 0 || options_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = int(std::lround(options_.min_width));
    hints.min_height = int(std::lround(options_.min_height));
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options_.position) {
    gtk_window_move(win, int(std::lround(options_.position->first)),
                    int(std::lround(options_.position->second)));
  } else if (seat_gtk_pointer(gtk_widget_get_display(window_)) != nullptr) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  } else if (area) {
    // GTK centres on the monitor under the pointer, and warns when the display has none to ask.
    gtk_window_move(win, area->x + (area->width - int(std::lround(options_.width))) / 2,
                    area->y + (area->height - int(std::lround(options_.height))) / 2);
  }
  gtk_window_set_focus_on_map(win, options_.focused);
  if (options_.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  overlay_ = gtk_overlay_new();
  gtk_box_pack_end(GTK_BOX(box_), overlay_, TRUE, TRUE, 0);

  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy_cb), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_cb), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state_cb), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in_cb), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out_cb), this);

  make_view(related);
  // Never mapped, so no window exists on the screen and nothing can give it the keyboard; the
  // engine loads and runs the page all the same.
  gtk_widget_show_all(box_);
  if (spare) return true;
  // Shown before its page has loaded, a window's first paint holds the main loop while the web
  // process draws the empty document, and the page's own files, served from this loop, wait
  // behind it: a first start lost about 0.1 s so. Until then there is nothing on the window to
  // see, so it stays off the screen, laid out at its size, and shows once its page has loaded (or
  // has drawn, for a window that waits for that).
  lay_out_unshown();
  hold_show(kLoadShowBoundMs);
  return true;
}

void ShellWindow::lay_out_unshown() {
  if (!window_) return;
  // Realized but not mapped, the window is still on no screen; its view hears its size and the
  // page lays itself out at it.
  gtk_widget_realize(window_);
  // Measured first: the toolkit warns of an allocation made without it.
  GtkRequisition natural;
  gtk_widget_get_preferred_size(window_, nullptr, &natural);
  GtkAllocation whole{0, 0, int(std::lround(options_.width)), int(std::lround(options_.height))};
  gtk_widget_size_allocate(window_, &whole);
}

void ShellWindow::size_unshown() {
  if (!window_) return;
  lay_out_unshown();
  // Drawn without compositing, a window's first paint holds the main loop until the web process
  // has drawn the whole page, and the page's requests wait behind it. Kept in a window of no
  // screen meanwhile, the view is drawn ahead at its size, and once moved into its window it
  // shows what it already has.
  if (!view_ || app_.render_policy().compositing) return;
  GtkAllocation at;
  gtk_widget_get_allocation(GTK_WIDGET(view_), &at);
  offscreen_ = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(offscreen_), at.width, at.height);
  move_widget(GTK_WIDGET(view_), overlay_,
              [&](GtkWidget* view) { gtk_container_add(GTK_CONTAINER(offscreen_), view); });
  gtk_widget_show_all(offscreen_);
}

// With compositing, the view is not drawn ahead, and a shown window's first paint may hold the
// main loop until the web process has drawn the whole page. A taken window so shows once its page
// has run the script that tells it, by when what that set off at once (its shell's start) has been
// asked for and goes first, so the shell starts while the window draws; a page slow to run it
// shows its window after this bound all the same.
constexpr guint kTakenShowBoundMs = 120;

namespace {

void on_taken_script_run(GObject*, GAsyncResult*, gpointer data) {
  std::unique_ptr<std::weak_ptr<ShellWindow>> weak(static_cast<std::weak_ptr<ShellWindow>*>(data));
  if (auto self = weak->lock()) self->show_held();
}

}  // namespace

void ShellWindow::take_spare(const std::string& taken_script) {
  spare_ = false;
  // A page loaded again later (after its web process ended) starts as any window's does.
  if (spare_script_) {
    if (view_) {
      webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view_),
                                                spare_script_);
    }
    webkit_user_script_unref(spare_script_);
    spare_script_ = nullptr;
  }
  if (!window_ || !view_) return;
  const bool drawn = offscreen_ != nullptr;
  if (drawn) {
    move_widget(GTK_WIDGET(view_), offscreen_,
                [&](GtkWidget* view) { gtk_container_add(GTK_CONTAINER(overlay_), view); });
    gtk_widget_destroy(offscreen_);
    offscreen_ = nullptr;
  }
  hold_show(kTakenShowBoundMs);
  webkit_web_view_evaluate_javascript(view_, taken_script.data(), gssize(taken_script.size()),
                                      nullptr, nullptr, nullptr, on_taken_script_run,
                                      new std::weak_ptr<ShellWindow>(weak_from_this()));
  // Drawn ahead, it shows at once: there is no first paint left to hold the page's start.
  if (drawn) show_held();
}

void ShellWindow::hold_show(guint bound_ms) {
  show_pending_ = true;
  if (show_bound_source_) g_source_remove(show_bound_source_);
  show_bound_source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, bound_ms,
      [](gpointer data) -> gboolean {
        auto self = static_cast<std::weak_ptr<ShellWindow>*>(data)->lock();
        if (self) {
          self->show_bound_source_ = 0;
          self->show_held();
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<ShellWindow>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<ShellWindow>*>(data); });
}

void ShellWindow::drop_held_show() {
  show_pending_ = false;
  if (show_bound_source_) g_source_remove(show_bound_source_);
  show_bound_source_ = 0;
}

void ShellWindow::show_held() {
  if (!show_pending_) return;
  drop_held_show();
  if (!window_) return;
  gtk_widget_show(window_);
  if (options_.focused) {
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
}

void ShellWindow::destroy() {
  // The window's end (on_destroy) takes the offscreen one with it.
  if (window_) gtk_widget_destroy(window_);
}

void ShellWindow::make_view(WebKitWebView* related) {
  outbox_ = std::make_shared<Outbox>(weak_from_this());
  view_made_clear_ = options_.transparent && desktop_composited();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ot", G_CALLBACK(on_message_cb), this);
  webkit_user_content_manager_register_script_message_handler(content, "ot");
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(bridge_script(label_, caret_blink_timeout(), desktop_facts()));
  if (!options_.init_script.empty()) add_script(options_.init_script);
  if (spare_ && spare_script_) webkit_user_content_manager_add_script(content, spare_script_);

  // A related view's page lives in that view's web process: a new window costs a page, not a
  // process start with its libraries, script heap and GL driver. The context comes with it.
  view_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                 "user-content-manager", content, nullptr))
                  : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                 "user-content-manager", content, nullptr));
  g_object_unref(content);
  follow_desktop();

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  apply_render_policy(settings, app_.render_policy());

  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));

  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key_press_cb), this);
  g_signal_connect(view_, "key-release-event", G_CALLBACK(on_key_release_cb), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press_cb), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release_cb), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed_cb), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message_cb), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy_cb), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu_cb), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated_cb), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion_cb), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave_cb), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop_cb), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_cb), this);

  load_page();
}

void ShellWindow::load_page() {
  webkit_web_view_load_uri(
      view_,
      (scheme_prefix() + options_.path.substr(options_.path.starts_with('/') ? 1 : 0)).c_str());
}

void ShellWindow::revive_page(WebKitWebView* beside) {
  if (!view_) return;
  page_lost_ = false;
  if (!beside || beside == view_) {
    // Loaded afresh: with the page's files kept in memory, reloading a view whose process had
    // ended left its page short of its start.
    load_page();
    return;
  }
  // The page is made again in the web process that already came back, as a window opened now
  // would be: a reload would start a process of its own for this window alone.
  GtkWidget* old = GTK_WIDGET(view_);
  g_signal_handlers_disconnect_by_data(old, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  view_ = nullptr;
  gtk_widget_destroy(old);
  if (outbox_) outbox_->close();
  make_view(beside);
  gtk_widget_show(GTK_WIDGET(view_));
  // The window's keyboard went with the old view; the page is all the window holds to type in.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void ShellWindow::show_notice(const std::string& text) {
  if (!box_ || !window_) return;
  if (!notice_) {
    // The page draws the window's whole face, and is gone: the notice brings its own ground.
    notice_ = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(notice_), GTK_MESSAGE_WARNING);
    notice_label_ = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(notice_label_), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice_))),
                      notice_label_);
    gtk_box_pack_start(GTK_BOX(box_), notice_, FALSE, FALSE, 0);  // above the page
  }
  gtk_label_set_text(GTK_LABEL(notice_label_), text.c_str());
  gtk_widget_show_all(notice_);
  gtk_window_set_title(GTK_WINDOW(window_), text.c_str());
}

void ShellWindow::clear_notice() {
  if (!notice_) return;
  gtk_widget_destroy(notice_);
  notice_ = nullptr;
  notice_label_ = nullptr;
  if (window_) {
    gtk_window_set_title(GTK_WINDOW(window_),
                         title_.empty() ? options_.title.c_str() : title_.c_str());
  }
}

void ShellWindow::notify(WindowEvent event) {
  if (app_.hooks().window_event) app_.hooks().window_event(app_, *this, event);
}

void ShellWindow::run_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void ShellWindow::send_to_page(WebKitUserMessage* message) {
  g_object_ref_sink(message);
  if (view_) webkit_web_view_send_message_to_page(view_, message, nullptr, nullptr, nullptr);
  g_object_unref(message);
}

void ShellWindow::release_page_memory(std::uint64_t generation) {
  if (!view_) return;
  // The app's own heap kept what the flood's batches passed through it, for a reuse that may not
  // come: given back at the same quiet moment.
  const gint64 start = g_get_monotonic_time();
  malloc_trim(0);
  trim_us_ = g_get_monotonic_time() - start;
  auto* weak = new std::weak_ptr<ShellWindow>(weak_from_this());
  webkit_web_view_send_message_to_page(
      view_,
      webkit_user_message_new(kPageReleaseMessage, g_variant_new(kPageReleaseType, generation)),
      nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<ShellWindow>> weak(
            static_cast<std::weak_ptr<ShellWindow>*>(data));
        g_autoptr(WebKitUserMessage) reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        GVariant* sizes = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        auto self = weak->lock();
        if (!self || !sizes || !g_variant_is_of_type(sizes, G_VARIANT_TYPE(kPageReleasedType))) {
          return;
        }
        ++self->page_releases_;
        if (!core::env_nonempty("OT_DEBUG")) return;
        guint64 before = 0, after = 0, web_took = 0;
        g_variant_get(sizes, kPageReleasedType, &before, &after, &web_took);
        core::report("shell", fmt::format("memory released after output: web process resident "
                                          "{} MiB, then {} MiB ({} us; the app's heap {} us)",
                                          before >> 20, after >> 20, web_took, self->trim_us_));
      },
      weak);
}

void ShellWindow::on_page_message(WebKitUserMessage* message) {
  // Only the app's own extension sends these; the page's script has no way to.
  if (g_strcmp0(webkit_user_message_get_name(message), kPageReadyMessage) != 0) return;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageReadyType))) return;
  guint64 generation = 0;
  g_variant_get(parameters, kPageReadyType, &generation);
  // The extension speaks of the document whose commit came before this message on the same
  // connection: the current outbox's. Nothing of this document has crossed yet (its first
  // request comes after this message), so no script is overtaken by the switch.
  if (generation != 0 && outbox_) outbox_->use_page_extension(generation);
  if (core::env_nonempty("OT_DEBUG")) core::report("shell", "page transport: extension");
}

std::string ShellWindow::page_transport() const {
  return outbox_ && outbox_->through_extension() ? "extension" : "script";
}

void ShellWindow::close() {
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}
void ShellWindow::minimize() {
  if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}
void ShellWindow::unminimize() {
  if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}
// Asked for by the person (or the app on their behalf), a window waiting for its page shows now.
void ShellWindow::show() {
  show_held();
  if (window_) gtk_widget_show(window_);
}
void ShellWindow::hide() {
  drop_held_show();
  if (window_) gtk_widget_hide(window_);
}
void ShellWindow::focus() {
  if (!window_) return;
  show_held();
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}
bool ShellWindow::is_focused() const {
  return window_ && gtk_window_is_active(GTK_WINDOW(window_));
}
bool ShellWindow::is_visible() const {
  // One that shows once its page has loaded counts as shown: it is about to be.
  if (window_ && show_pending_) return true;
  return window_ && gtk_widget_get_visible(window_) && !(state_ & GDK_WINDOW_STATE_ICONIFIED);
}
void ShellWindow::toggle_maximize() {
  if (!window_) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}
void ShellWindow::set_fullscreen(bool on) {
  if (!window_) return;
  if (on) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
}
bool ShellWindow::is_fullscreen() const {
  return window_ && (state_ & GDK_WINDOW_STATE_FULLSCREEN);
}
void ShellWindow::start_dragging() {
  if (!window_ || press_button_ == 0) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), int(press_button_), int(press_root_x_),
                             int(press_root_y_), press_time_);
}
Frame ShellWindow::frame() const {
  if (!window_) return last_frame_;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {double(x), double(y), double(w), double(h)};
}
std::optional<Frame> ShellWindow::known_frame() const {
  if (!window_) return std::nullopt;
  // Wayland never tells a client where its window is; gtk_window_get_position answers 0,0 there,
  // which would reopen every window in the corner.
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (display && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0) {
    return std::nullopt;
  }
  return frame();
}
void ShellWindow::set_frame(const Frame& f) {
  if (!window_) return;
  gtk_window_resize(GTK_WINDOW(window_), int(std::lround(f.w)), int(std::lround(f.h)));
  gtk_window_move(GTK_WINDOW(window_), int(std::lround(f.x)), int(std::lround(f.y)));
}
void ShellWindow::set_title(const std::string& title) {
  title_ = title;
  // A notice keeps the title until it goes.
  if (window_ && !notice_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}
void ShellWindow::edit_copy() {
  if (view_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY);
}
void ShellWindow::edit_paste() {
  if (view_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE);
}

void ShellWindow::set_menu_bar(GtkWidget* bar) {
  if (!box_) return;
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = bar;
  if (bar) {
    // Over the page, in the row the page keeps for it below its title bar, inside the window's
    // frame; hidden until the page has said where that row is.
    gtk_widget_set_halign(bar, GTK_ALIGN_START);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), bar);
    gtk_widget_show_all(bar);
    gtk_widget_hide(bar);
  }
  // The page makes room for the bar, or gives it back.
  follow_desktop();
  // Not on the screen yet: the page lays itself out at the size it will show at, bar and all,
  // rather than once more when the window shows.
  if (window_ && gtk_widget_get_realized(window_) && !gtk_widget_get_mapped(window_)) {
    lay_out_unshown();
  }
}

void ShellWindow::on_load_committed() {
  // A new document: whatever the old one was waiting for is gone with it.
  auto old = outbox_;
  outbox_ = std::make_shared<Outbox>(weak_from_this());
  listened_.clear();
  if (old) old->close();
  // A reloaded page has no keyboard until its first script runs again.
  page_takes_keys_ = false;
  page_loaded_ = false;
  caret_hidden_ = false;
  if (is_focused()) caret_quiet(false);
}

void ShellWindow::on_load_finished() {
  page_loaded_ = true;
  clear_notice();
  // Without compositing, a window's first paint holds the main loop while the web process draws
  // the whole page, and the page's first requests (its options, its shell) wait behind it. Shown
  // once the page has drawn its first prompt instead, that paint is the prompt's own.
  if (options_.shows_when_drawn && show_pending_) {
    hold_show(kDrawnShowBoundMs);
  } else {
    show_held();
  }
  if (spare_ && core::env_nonempty("OT_DEBUG"))
    core::report("shell", "the spare window's page has loaded");
  release_keys();
}

void ShellWindow::on_destroy() {
  if (offscreen_) gtk_widget_destroy(offscreen_);
  offscreen_ = nullptr;
  if (outbox_) outbox_->close();
  last_frame_ = frame();
  window_ = nullptr;
  view_ = nullptr;
  box_ = nullptr;
  overlay_ = nullptr;
  menu_bar_ = nullptr;
  drop_menu_css();
  notice_ = nullptr;
  notice_label_ = nullptr;
  app_.window_destroyed(*this);
}

void ShellWindow::on_configure() {
  Frame now = frame();
  if (!have_frame_) {
    have_frame_ = true;
    last_frame_ = now;
    return;
  }
  const bool moved = now.x != last_frame_.x || now.y != last_frame_.y;
  const bool resized = now.w != last_frame_.w || now.h != last_frame_.h;
  last_frame_ = now;
  if (moved) notify(WindowEvent::Moved);
  if (resized) notify(WindowEvent::Resized);
}

void ShellWindow::on_button_press(GdkEventButton* event) {
  if (press_event_) gdk_event_free(press_event_);
  press_event_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  press_button_ = event->button;
  press_root_x_ = event->x_root;
  press_root_y_ = event->y_root;
  press_time_ = event->time;
}

// The page asks to move the window from its press, and the question can arrive after a quick
// click's release: a move begun then has no button to end it, and the window would follow the
// pointer until the next click.
void ShellWindow::on_button_release(GdkEventButton* event) {
  if (event->button == press_button_) press_button_ = 0;
}

// The page sees every key first except the standard menu items' shortcuts (Copy, Paste,
// Minimize, Hide), which the platform's own menu items take on other desktops.
bool ShellWindow::on_key_press(GdkEventKey* event) {
  return menu_bar_ != nullptr && menu::menu_gtk_activate_standard(menu_bar_, event);
}

// Until the page's first script runs there is no document for a key to reach, and the web view
// drops it: a person who types as soon as the window shows would lose the start of the line.
// Such keys wait here, presses and releases alike, and go through again in order once the page
// can take them. Far more keys than anyone types ahead are kept.
constexpr std::size_t kHeldKeysLimit = 1 << 16;

bool ShellWindow::hold_key(GdkEventKey* event) {
  if (page_takes_keys_) return false;
  if (held_keys_.size() < kHeldKeysLimit) {
    held_keys_.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  }
  return true;
}

void ShellWindow::release_keys() {
  if (page_takes_keys_) return;
  page_takes_keys_ = true;
  std::vector<GdkEvent*> keys = std::move(held_keys_);
  held_keys_.clear();
  // Through the toolkit's own dispatch, so each key meets the window's accelerators and this
  // window's handlers as if it came now.
  for (GdkEvent* event : keys) {
    if (view_) gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

void ShellWindow::on_focus_in() {
  // The caret that blinks is the one of the window in front.
  caret_quiet(caret_hidden_);
  notify(WindowEvent::Focused);
}

void ShellWindow::on_state(GdkEventWindowState* event) {
  const bool maximized_changed = (state_ ^ event->new_window_state) & GDK_WINDOW_STATE_MAXIMIZED;
  state_ = event->new_window_state;
  // The page's maximize button turns into a restore button, and its edges stop resizing.
  if (maximized_changed) follow_desktop();
}

void ShellWindow::emit_drag(std::string_view name, Json payload) {
  if (listens(std::string(name))) {
    outbox_->push({Outbox::Item::Kind::Event, 0, std::string(name), std::move(payload), true, 0});
  }
}

void ShellWindow::on_drag_motion(int x, int y) {
  if (drag_leave_source_) {
    g_source_remove(drag_leave_source_);
    drag_leave_source_ = 0;
  }
  if (!drag_active_) {
    drag_active_ = true;
    drag_entered_ = false;
    drag_paths_.clear();
  }
  // The paths arrive with the drag data; until then the page hears nothing.
  if (drag_entered_) emit_drag(kDragOver, Json{{"position", position(x, y)}});
}

void ShellWindow::on_drag_data(GtkSelectionData* data, int x, int y) {
  if (!drag_active_ || drag_entered_) return;
  drag_paths_.clear();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        // A name that isn't UTF-8 can't reach the page unaltered, and typing an altered name
        // would point the shell at some other file, so such a file is left out.
        if (g_utf8_validate(path, -1, nullptr)) drag_paths_.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  drag_entered_ = true;
  emit_drag(kDragEnter, Json{{"paths", drag_paths_}, {"position", position(x, y)}});
}

void ShellWindow::on_drag_leave() {
  if (!drag_active_ || drag_leave_source_) return;
  drag_leave_source_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = self_of(data);
        self->drag_leave_source_ = 0;
        if (self->drag_entered_) self->emit_drag(kDragLeave, Json(nullptr));
        self->drag_active_ = self->drag_entered_ = false;
        return G_SOURCE_REMOVE;
      },
      this);
}

void ShellWindow::on_drag_drop(int x, int y) {
  if (drag_leave_source_) {
    g_source_remove(drag_leave_source_);
    drag_leave_source_ = 0;
  }
  if (drag_entered_) {
    emit_drag(kDragDrop, Json{{"paths", drag_paths_}, {"position", position(x, y)}});
  }
  drag_active_ = drag_entered_ = false;
}

}  // namespace ot::shell::gtk
