// The GTK application: toolkit start, the page's custom scheme, the window list, the event
// loop and its end, events to pages, and the menu host. Main thread except post_to_main,
// exit and the emit functions.
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "assets/mime.hpp"
#include "core/env.hpp"
#include "core/file_io.hpp"
#include "core/report.hpp"
#include "platform/c_heap.hpp"
#include "platform/engine_heap.hpp"
#include "platform/menu_gtk.hpp"
#include "platform/seat_gtk.hpp"
#include "platform/shell_gtk.hpp"

// Exported by JavaScriptCore for exactly this purpose, but declared in none of its installed
// headers. It must run before the engine's first use in the process.
extern "C" void JSConfigureSignalForGC(int signal);

namespace ot::shell {

void post_to_main(std::function<void()> fn) {
  // An idle source of default priority: thread-safe, and run in posting order by the loop.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::expected<std::unique_ptr<App>, std::string> App::build(Config config, Hooks hooks) {
  auto app = std::make_unique<gtk::GtkApp>(std::move(config), std::move(hooks));
  std::string error;
  if (!app->init(error)) return std::unexpected(error);
  return app;
}

}  // namespace ot::shell

namespace ot::shell::gtk {

namespace {

// How often the engine measures each web process's memory against its thresholds.
constexpr double kMemoryPollSeconds = 300;

void finish_not_found(WebKitURISchemeRequest* request) {
  static constexpr char kBody[] = "not found";
  GInputStream* stream = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kBody - 1);
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  gchar* unescaped = raw_path ? g_uri_unescape_string(raw_path, nullptr) : nullptr;
  const std::string path = unescaped ? unescaped : "";
  g_free(unescaped);

  std::optional<std::string> body;
  if (!app->render_policy().webgl && std::ranges::find(app->config().webgl_only_assets, path) !=
                                         app->config().webgl_only_assets.end()) {
    // Parsed ahead of the page's own start in every window, and nothing it defines can draw.
    body = "// WebGL is off in this run.\n";
  } else if (app->config().assets && path.starts_with('/')) {
    body = app->config().assets(path);
  }
  if (!body) {
    finish_not_found(request);
    return;
  }
  const std::string_view type = assets::mime_type(path);
  auto* bytes = new std::string(std::move(*body));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes->data(), gssize(bytes->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "ot-bytes", bytes,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (type.starts_with("text/html") && !app->config().csp.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", app->config().csp.c_str());
  }
  // The page's files are compiled in and the render policy is fixed for the run, so an answer
  // never changes while the web process that holds it lives. Kept, the parser's look-ahead fetch
  // of each script is the one the page runs (refused, every file was served twice on a start),
  // and later windows take the files from memory.
  soup_message_headers_append(headers, "Cache-Control", "max-age=31536000, immutable");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The engine suspends threads for its collector with SIGUSR1 unless told otherwise, taking the
// signal over in our process: a SIGUSR1 from outside then lands in its handler and crashes the
// program, and a self-test run that catches SIGUSR1 itself leaves the collector waiting forever.
// The setting is made in the process itself rather than through JSC_SIGNAL_FOR_GC, which every
// web process would read too, complain about, and pass on to the terminals' shells. A choice the
// person made in the environment stays theirs.
void move_collector_signal_off_user1() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("JSC_SIGNAL_FOR_GC") == nullptr) JSConfigureSignalForGC(SIGRTMIN + 4);
  });
}

}  // namespace

std::string page_extension_folder() {
  // Only the folder beside the program itself: never one named by the environment or a page.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const auto folder = exe.parent_path() / "page-extension";
  return std::filesystem::is_directory(folder, ec) ? folder.string() : std::string();
}

GtkApp::GtkApp(Config config, Hooks hooks) : config_(std::move(config)), hooks_(std::move(hooks)) {}

namespace {

void on_desktop_changed(GtkApp* app) {
  app->desktop_changed();
}

}  // namespace

GtkApp::~GtkApp() {
  if (seat_added_ != 0) g_signal_handler_disconnect(gdk_display_get_default(), seat_added_);
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_handlers_disconnect_by_data(screen, this);
  }
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_handlers_disconnect_by_data(settings, this);
  }
}

bool GtkApp::init(std::string& error) {
  move_collector_signal_off_user1();
  g_set_prgname(config_.identifier.c_str());
  g_set_application_name(config_.product_name.c_str());
  // Decided before the toolkit opens the display, once for every window of the run.
  render_policy_ =
      choose_render_policy(probe_gl_renderer(), core::env_nonempty("OT_RENDER").value_or(""));
  if (core::env_nonempty("OT_DEBUG")) {
    core::report("render", render_policy_.reason);
    if (!render_policy_.webgl && !config_.webgl_only_assets.empty()) {
      core::report("render", "the page's WebGL add-on is left out");
    }
  }
  std::optional<GlDriverKeptOut> no_gl_here;
  if (!render_policy_.compositing) {
    no_gl_here.emplace();
    if (core::env_nonempty("OT_DEBUG")) core::report("render", "no GL driver in the app's process");
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    error =
        "no display to open windows on: run it inside a desktop session, or set DISPLAY to an X "
        "server (for a headless try: xvfb-run -a)";
    return false;
  }
  if (!config_.icon_rgba.empty() && config_.icon_size > 0 &&
      config_.icon_rgba.size() == std::size_t(config_.icon_size) * config_.icon_size * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(config_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE,
                                               8, config_.icon_size, config_.icon_size,
                                               config_.icon_size * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  // A compositor that starts or stops, or a new button layout chosen in the desktop's settings,
  // reaches the windows as it happens.
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_connect_swapped(screen, "composited-changed", G_CALLBACK(on_desktop_changed), this);
  }
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect_swapped(settings, "notify::gtk-decoration-layout",
                             G_CALLBACK(on_desktop_changed), this);
  }

  // The page's storage holds what the person's sessions showed: it is made private before the
  // engine puts anything there, and kept in memory for this run when that can't be done.
  std::string web_data_dir = config_.web_data_dir;
  if (!web_data_dir.empty()) {
    if (auto ready = core::prepare_private_folder(web_data_dir); !ready) {
      core::report_line(
          fmt::format("page storage: {}; keeping it in memory this time", ready.error()));
      web_data_dir.clear();
    }
  }
  WebKitWebsiteDataManager* data =
      web_data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", web_data_dir.c_str(),
                                            "base-cache-directory",
                                            (web_data_dir + "/cache").c_str(), nullptr);
  // The engine's memory pressure handler reads the whole of /proc/self/smaps (over a megabyte of
  // text, about 10 ms) in every web process at each poll, every 30 s by default, even while the
  // window is idle. Its thresholds stay the engine's own (it releases nothing below a third of
  // its limit, the machine's memory or 3 GiB if less, far above a terminal's page), so a slower
  // poll only notices such growth later.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                             "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  no_gl_here.reset();
  const bool slowed = platform::slow_engine_scavenger();
  platform::bound_c_heap();
  if (core::env_nonempty("OT_DEBUG")) {
    core::report("memory", fmt::format("the engine measures each web process's memory every {} s",
                                       kMemoryPollSeconds));
    core::report("memory", slowed ? "the engine's allocator returns freed memory every 3 s"
                                  : "the engine's allocator keeps its own pace");
  }
  // Output reaches the page through the app's own extension when it is installed beside the
  // program; without it, every delivery is a script as before.
  const std::string extension = page_extension_folder();
  if (!extension.empty()) {
    webkit_web_context_set_web_extensions_directory(context_, extension.c_str());
  }
  // The page's own files are kept in memory, which the document-viewer model would not do: a
  // start then fetches each once, and a new window none. Only with the extension, whose deliveries
  // name the document they were made for: a script delivered without it runs in whichever
  // document is there, and a page whose files come from memory can replace its document before
  // scripts sent to the one before have run.
  webkit_web_context_set_cache_model(context_, extension.empty()
                                                   ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
                                                   : WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), serve_page_file, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());
  return true;
}

int GtkApp::run() {
  // The web process takes about half a second to start, and the set-up's reading of the stores
  // before the first window asks for one about as long; asked for now, it starts meanwhile, and
  // the first window's page is made in it.
  warm_view_ = WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr)));
  webkit_web_view_load_uri(warm_view_, "about:blank");
  post_to_main([this] {
    if (hooks_.setup) hooks_.setup(*this);
    setup_done_ = true;
    if (windows_.empty() && !exit_requested_) gtk_main_quit();
  });
  gtk_main();
  if (revive_timer_) g_source_remove(revive_timer_);
  revive_timer_ = 0;
  drop_warm_view();
  drop_spare();
  if (hooks_.run_event) hooks_.run_event(*this, RunEvent::Exit);
  return exit_requested_ ? exit_code_ : 0;
}

void GtkApp::exit(int code) {
  post_to_main([this, code] {
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    gtk_main_quit();
  });
}

// Beside the other windows' pages, in their one web process; while that process is coming back
// after it ended, beside the window that started it again.
WebKitWebView* GtkApp::related_view() const {
  if (auto revived = revived_.lock(); revived && revived->alive() && !revived->page_lost())
    return revived->web_view();
  for (const auto& w : windows_) {
    if (w->alive() && !w->page_lost()) return w->web_view();
  }
  for (const auto& w : windows_) {
    if (w->alive()) return w->web_view();
  }
  return warm_view_;
}

void GtkApp::drop_warm_view() {
  if (!warm_view_) return;
  g_object_unref(warm_view_);
  warm_view_ = nullptr;
}

std::shared_ptr<Window> GtkApp::open_window(const WindowOptions& options) {
  auto window = std::make_shared<ShellWindow>(*this, options);
  if (!window->create(context_, related_view())) return nullptr;
  // The window's page now holds the web process the warm view started.
  drop_warm_view();
  windows_.push_back(window);
  attach_menu_bar(*window);
  schedule_spare();
  return window;
}

// Long enough after the last window opened that its page's start is over: the spare's page would
// only compete with it.
constexpr guint kSpareQuietMs = 2500;

void GtkApp::keep_spare_window(std::function<std::optional<WindowOptions>()> make,
                               std::string wait_script, std::string taken_script) {
  spare_make_ = std::move(make);
  spare_wait_script_ = std::move(wait_script);
  spare_taken_script_ = std::move(taken_script);
  schedule_spare();
}

void GtkApp::schedule_spare() {
  if (!spare_make_ || spare_ || exit_requested_) return;
  if (spare_timer_) g_source_remove(spare_timer_);
  spare_timer_ = g_timeout_add(
      kSpareQuietMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkApp*>(data);
        self->spare_timer_ = g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer data) -> gboolean {
              auto* self = static_cast<GtkApp*>(data);
              self->spare_timer_ = 0;
              self->make_spare();
              return G_SOURCE_REMOVE;
            },
            self, nullptr);
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApp::make_spare() {
  // Only beside a window's page: the spare must never start a web process of its own, nor the
  // web process again while the windows wait to.
  if (revive_timer_) {
    schedule_spare();
    return;
  }
  WebKitWebView* related = related_view();
  if (spare_ || exit_requested_ || !spare_make_ || !related) return;
  std::optional<WindowOptions> options = spare_make_();
  if (!options) return;
  auto window = std::make_shared<ShellWindow>(*this, *options);
  if (!window->create(context_, related, &spare_wait_script_)) return;
  // Laid out at the size it shows at, bar and all, so its page makes its first terminal ahead
  // rather than once it is shown.
  attach_menu_bar(*window);
  window->size_unshown();
  spare_ = window;
  if (core::env_nonempty("OT_DEBUG")) core::report("shell", "a spare window is made ahead");
}

std::shared_ptr<Window> GtkApp::take_spare_window() {
  if (!spare_ || !spare_->alive() || !spare_->page_loaded()) return nullptr;
  auto window = std::move(spare_);
  windows_.push_back(window);
  window->take_spare(spare_taken_script_);
  if (core::env_nonempty("OT_DEBUG"))
    core::report("shell", "the new window is the spare made ahead");
  schedule_spare();
  return window;
}

void GtkApp::drop_spare() {
  if (spare_timer_) g_source_remove(spare_timer_);
  spare_timer_ = 0;
  if (auto spare = std::move(spare_)) spare->destroy();
}

void GtkApp::spare_lost() {
  // Not while the engine is still telling the view of its process's end.
  post_to_main([this] {
    if (auto spare = std::move(spare_)) spare->destroy();
    schedule_spare();
  });
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() const {
  return {windows_.begin(), windows_.end()};
}

std::shared_ptr<ShellWindow> GtkApp::shell_window(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::shared_ptr<Window> GtkApp::window(std::string_view label) const {
  return shell_window(label);
}

void GtkApp::show_app() {
  for (auto& w : windows_) w->show();
  for (auto& weak : std::exchange(hidden_, {})) {
    if (auto w = weak.lock()) w->unminimize();
  }
}

// This desktop has no hidden applications to bring back from a dock: hiding minimizes each of
// the app's windows, which the desktop's task list still shows. Where nothing would minimize
// them (no window manager) they are taken off the screen until the app is shown.
void GtkApp::hide_app() {
  hidden_.clear();
  const bool minimizes = desktop_minimizes();
  for (auto& w : windows_) {
    if (!w->alive()) continue;
    if (!minimizes) {
      w->hide();
      continue;
    }
    w->minimize();
    hidden_.push_back(w);
  }
}

void GtkApp::desktop_changed() {
  for (auto& w : windows_) w->follow_desktop();
  if (spare_) spare_->follow_desktop();
}

// A web process that ends within this long of the pages coming back counts as ending again; one
// that lived longer starts the count afresh.
constexpr gint64 kSteadyUs = 20 * G_USEC_PER_SEC;
// The first end is recovered from at once; each further one in a row waits twice as long as the
// one before, from this up to the longest.
constexpr guint kFirstPauseMs = 1000;
constexpr guint kLongestPauseMs = 32000;

guint revive_pause_ms(int ends_in_a_row) {
  if (ends_in_a_row <= 1) return 0;
  guint pause = kFirstPauseMs;
  for (int n = 2; n < ends_in_a_row && pause < kLongestPauseMs; ++n) pause *= 2;
  return std::min(pause, kLongestPauseMs);
}

void GtkApp::revive_page(ShellWindow& window) {
  window.lose_page();
  reviving_.push_back(window.weak_from_this());
  if (revive_timer_) {
    // Another window of the same process heard first and has the round in hand.
    if (!revive_notice_.empty()) window.show_notice(revive_notice_);
    return;
  }
  const gint64 now = g_get_monotonic_time();
  ends_in_a_row_ = revived_at_ != 0 && now - revived_at_ < kSteadyUs ? ends_in_a_row_ + 1 : 1;
  const guint pause = revive_pause_ms(ends_in_a_row_);
  revive_notice_.clear();
  if (pause > 0) {
    const guint seconds = pause / 1000;
    revive_notice_ = fmt::format(
        "The page stopped {} times in a row. Trying again in {} second{}; your shells keep "
        "running.",
        ends_in_a_row_, seconds, seconds == 1 ? "" : "s");
    core::report("shell", fmt::format("the web process ended {} times in a row; loading the pages "
                                      "again in {} s",
                                      ends_in_a_row_, seconds));
    window.show_notice(revive_notice_);
  }
  // Never from inside the engine's telling of the end: it goes on using the views after the
  // signal returns, and every window of the process is told in the same turn.
  revive_timer_ = g_timeout_add(
      pause,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkApp*>(data);
        self->revive_timer_ = 0;
        self->revive_waiting();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApp::revive_waiting() {
  std::vector<std::shared_ptr<ShellWindow>> waiting;
  for (auto& weak : std::exchange(reviving_, {})) {
    auto w = weak.lock();
    if (w && w->alive() && w->page_lost() && std::ranges::find(waiting, w) == waiting.end()) {
      waiting.push_back(std::move(w));
    }
  }
  revive_notice_.clear();
  if (waiting.empty() || exit_requested_) return;
  revived_at_ = g_get_monotonic_time();
  // A window opened meanwhile already has a page in a live process: the others join it.
  std::shared_ptr<ShellWindow> first;
  for (const auto& w : windows_) {
    if (w->alive() && !w->page_lost()) {
      first = w;
      break;
    }
  }
  if (!first) {
    first = waiting.front();
    first->revive_page(nullptr);
  }
  revived_ = first;
  for (const auto& w : waiting) {
    if (w != first) w->revive_page(first->web_view());
  }
}

void GtkApp::window_destroyed(ShellWindow& window) {
  auto keep = window.shared_from_this();
  if (window.spare()) {
    // Never a window of the app's: nothing of it was saved, counted or listed.
    if (spare_.get() == &window) spare_.reset();
    return;
  }
  std::erase_if(windows_, [&](const auto& w) { return w.get() == &window; });
  if (windows_.empty()) drop_spare();
  if (hooks_.window_event) hooks_.window_event(*this, window, WindowEvent::Destroyed);
  // The last window closing ends the loop; the exit request is never refused.
  if (windows_.empty() && setup_done_) gtk_main_quit();
}

void GtkApp::emit(const std::string* label, const std::string& event, const Json& payload) {
  // The spare's page hears them too, so it is up to date when it is taken.
  auto deliver = [&](const std::shared_ptr<ShellWindow>& w) {
    if (label && w->label() != *label) return;
    if (!w->listens(event)) return;
    w->outbox()->push({Outbox::Item::Kind::Event, 0, event, payload, true, 0});
  };
  for (auto& w : windows_) deliver(w);
  if (spare_) deliver(spare_);
}

void GtkApp::emit_all(const std::string& event, const Json& payload) {
  post_to_main([this, event, payload] { emit(nullptr, event, payload); });
}

void GtkApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  post_to_main([this, label, event, payload] { emit(&label, event, payload); });
}

menu::StandardActions GtkApp::standard_actions(const std::string& label) {
  auto with_window = [this, label](void (ShellWindow::*op)()) {
    return [this, label, op] {
      if (auto w = shell_window(label)) ((*w).*op)();
    };
  };
  menu::StandardActions actions;
  actions.about = [this, label] {
    // One panel for the run, not holding up the terminals, shown over the window it was asked
    // from rather than wherever the window manager puts a window that belongs to none.
    if (!about_) {
      about_ = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about_), config_.product_name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about_), config_.version.c_str());
      g_signal_connect(about_, "response", G_CALLBACK(gtk_widget_hide), nullptr);
      g_signal_connect(about_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }
    GtkWindow* parent = nullptr;
    if (auto w = shell_window(label)) {
      GtkWidget* top = gtk_widget_get_toplevel(w->view_widget());
      if (GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
    }
    gtk_window_set_transient_for(GTK_WINDOW(about_), parent);
    gtk_window_set_position(GTK_WINDOW(about_),
                            parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    gtk_window_present(GTK_WINDOW(about_));
  };
  actions.hide = [this] { hide_app(); };
  actions.hide_others = [] {};  // there are no other applications to hide on this desktop
  actions.show_all = [this] { show_app(); };
  actions.copy = with_window(&ShellWindow::edit_copy);
  actions.paste = with_window(&ShellWindow::edit_paste);
  actions.minimize = with_window(&ShellWindow::minimize);
  return actions;
}

void GtkApp::on_seat_added(GdkDisplay* display, GdkSeat*, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  g_signal_handler_disconnect(display, self->seat_added_);
  self->seat_added_ = 0;
  if (self->menu_bar_) self->set_menu_bar(menu::Menu(*self->menu_bar_));
}

void GtkApp::attach_menu_bar(ShellWindow& window) {
  if (!menu_bar_ && hooks_.menu_builder) menu_bar_ = hooks_.menu_builder(*this);
  if (!menu_bar_) return;
  // Without a seat no one can open a menu or press its keys, and GTK would look for a keyboard
  // for each of the bar's menus, warning each time; the bars come with the first seat.
  GdkDisplay* display = gdk_display_get_default();
  if (seat_gtk_default(display) == nullptr) {
    if (seat_added_ == 0) {
      seat_added_ = g_signal_connect(display, "seat-added", G_CALLBACK(on_seat_added), this);
    }
    return;
  }
  const std::string label = window.label();
  window.set_menu_bar(menu::menu_gtk_build_bar(
      *menu_bar_,
      [this, label](const std::string& id) {
        if (hooks_.menu_event) hooks_.menu_event(*this, label, id);
      },
      standard_actions(label)));
}

void GtkApp::set_menu_bar(const menu::Menu& menu) {
  menu_bar_ = menu;
  for (auto& w : windows_) attach_menu_bar(*w);
  if (spare_) attach_menu_bar(*spare_);
}

void GtkApp::set_accelerator(const std::string& id, const std::string& text) {
  if (menu_bar_) {
    if (menu::Item* item = menu::find_item(*menu_bar_, id)) item->accelerator = text;
  }
  for (auto& w : windows_) {
    if (w->menu_bar()) menu::menu_gtk_set_accelerator(w->menu_bar(), id, text);
  }
  if (spare_ && spare_->menu_bar()) menu::menu_gtk_set_accelerator(spare_->menu_bar(), id, text);
}

std::expected<void, std::string> GtkApp::popup(const std::string& window_label,
                                               const menu::Menu& menu) {
  auto w = shell_window(window_label);
  if (!w || !w->alive()) return std::unexpected(std::string("The window is gone."));
  return menu::menu_gtk_popup(
      w->view_widget(), menu,
      [this, window_label](const std::string& id) {
        if (hooks_.menu_event) hooks_.menu_event(*this, window_label, id);
      },
      standard_actions(window_label));
}

}  // namespace ot::shell::gtk
