// A small program on the real desktop shell for the shell's own tests: it serves the test pages
// in pages/ (Brotli-compressed in memory, decompressed as served, like the product's table),
// opens the windows a scenario asks for, and answers a few test-only commands besides the
// product's self-test commands. A page ends its test with test_done; the exit code is the verdict.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "app/app_config.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "app/windows.hpp"
#include "assets/brotli.hpp"
#include "core/smoke.hpp"
#include "ipc/dispatch.hpp"
#include "platform/page_extension_messages.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "platform/shell_gtk.hpp"
#include "support/window_test_host.hpp"

namespace {

using nlohmann::json;
using ot::ipc::Call;
using ot::ipc::Runs;

std::map<std::string, std::string> compressed_pages;
std::set<std::string> pinged;
int ready_windows = 0;
int expected_windows = 1;

void finish(ot::shell::App& app, bool ok, const std::string& detail) {
  std::printf("RESULT %s %s\n", ok ? "pass" : "fail", detail.c_str());
  std::fflush(stdout);
  app.exit(ok ? 0 : 1);
}

std::expected<json, std::string> echo(const Call& call) {
  return call.request.args;
}

std::expected<json, std::string> test_done(const Call& call) {
  auto ok = call.args.boolean("ok");
  if (!ok) return std::unexpected(ok.error());
  finish(call.app, *ok, call.request.args.value("detail", json()).dump());
  return nullptr;
}

// Sends `size` bytes whose value at offset i is (i * 31 + 7) mod 251, in uneven chunks, from a
// thread of its own like a terminal's reader; then sends the total as a JSON message.
std::expected<json, std::string> stream(const Call& call) {
  auto size = call.args.unsigned_int("size", UINT32_MAX);
  if (!size) return std::unexpected(size.error());
  auto channel = call.args.channel("onData");
  if (!channel) return std::unexpected(channel.error());
  std::thread([ch = *channel, total = *size] {
    std::vector<std::byte> chunk;
    std::uint64_t sent = 0;
    std::size_t step = 1;
    while (sent < total) {
      step = step * 7 % 65521 + 1;
      const std::size_t n = std::min<std::uint64_t>(step, total - sent);
      chunk.resize(n);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = std::byte(((sent + i) * 31 + 7) % 251);
      if (!ch->send(chunk)) return;
      sent += n;
    }
    (void)ch->send_json(json{{"total", sent}});
  }).detach();
  return nullptr;
}

// `rounds` times: some bytes on `onData`, then on `onMark` how many bytes went before it, at
// times right after and at times a moment later, so output crosses both alone and in one batch
// with the message behind it. The page checks that each mark finds all the bytes before it.
std::expected<json, std::string> interleave(const Call& call) {
  auto rounds = call.args.unsigned_int("rounds", 100000);
  if (!rounds) return std::unexpected(rounds.error());
  auto data = call.args.channel("onData");
  if (!data) return std::unexpected(data.error());
  auto mark = call.args.channel("onMark");
  if (!mark) return std::unexpected(mark.error());
  std::thread([data = *data, mark = *mark, rounds = *rounds] {
    std::uint64_t sent = 0;
    for (std::uint64_t round = 0; round < rounds; ++round) {
      const std::vector<std::byte> chunk(1 + round * 37 % 9000, std::byte('x'));
      if (!data->send(chunk)) return;
      sent += chunk.size();
      if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
      if (!mark->send_json(json{{"sent", sent}, {"last", round + 1 == rounds}})) return;
      if (round % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
  return nullptr;
}

// `rounds` rounds of every kind of delivery, each numbered in one sequence: bytes on `onData`
// (a chunk of its number's byte value, of a length that follows from it), a JSON message on
// `onJson`, now and then an event, until round 30 a JSON message on `onGone` and then its end, and
// in round 50 this command's own reply, naming how many numbers went before it. The page checks
// that the numbers arrive in order.
std::expected<json, std::string> mixed(const Call& call) {
  auto rounds = call.args.unsigned_int("rounds", 10000);
  if (!rounds) return std::unexpected(rounds.error());
  auto data = call.args.channel("onData");
  auto messages = call.args.channel("onJson");
  auto gone = call.args.channel("onGone");
  if (!data || !messages || !gone) return std::unexpected("missing channel");
  std::shared_ptr<ot::shell::Channel> ending = *gone;
  std::uint64_t seq = 0;
  const std::string label = call.request.window_label;
  for (std::uint64_t round = 0; round < *rounds; ++round) {
    const std::vector<std::byte> chunk(1 + seq * 37 % 5000, std::byte(seq % 251));
    if (!(*data)->send(chunk)) return nullptr;
    ++seq;
    if (!(*messages)->send_json(json{{"seq", seq++}, {"last", round + 1 == *rounds}})) {
      return nullptr;
    }
    if (round % 5 == 2) {
      // Events are queued on the main thread; the next item waits until this one is queued.
      std::promise<void> queued;
      ot::shell::post_to_main([&call, &queued, label, n = seq++] {
        call.app.emit_to(label, "mixed", json{{"seq", n}});
        ot::shell::post_to_main([&queued] { queued.set_value(); });
      });
      queued.get_future().wait();
    }
    if (round < 30 && ending) {
      if (!ending->send_json(json{{"seq", seq++}})) return nullptr;
    } else if (round == 30) {
      ending.reset();  // its end goes out now, between this round's items and the next's
    }
    if (round == 50) call.request.reply->ok(json{{"after", seq}});
    if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
  }
  return nullptr;
}

// How the page's deliveries travel now, and how this build of the host expects them to.
std::expected<json, std::string> transport(const Call& call) {
  auto window = call.app.window(call.request.window_label);
  if (!window) return std::unexpected("no window");
  return json{{"now", window->page_transport()}, {"expected", OT_EXPECTED_TRANSPORT}};
}

// How many times the page's extension has released memory after output went quiet.
std::expected<json, std::string> releases(const Call& call) {
  auto window = std::dynamic_pointer_cast<ot::shell::gtk::ShellWindow>(
      call.app.window(call.request.window_label));
  if (!window) return std::unexpected("no window");
  return json(window->page_releases());
}

GtkWidget* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l && !found; l = l->next) found = find_web_view(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

GtkWidget* toplevel_of(const std::string& label) {
  GtkWidget* toplevel = nullptr;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
    if (role && label == role) toplevel = GTK_WIDGET(l->data);
  }
  g_list_free(list);
  return toplevel;
}

// Messages to the page's extension that it must ignore without harm: another name, other
// shapes, no parameters, a generation of no document, a batch that isn't one. Sent once: a page
// that asks again was reloaded, so its web process went down on the first ones.
std::expected<json, std::string> send_malformed(const Call& call) {
  static bool sent = false;
  if (sent) {
    finish(call.app, false, "the page started again after the malformed messages");
    return nullptr;
  }
  sent = true;
  GtkWidget* toplevel = toplevel_of(call.request.window_label);
  GtkWidget* view = toplevel ? find_web_view(toplevel) : nullptr;
  if (!view) return std::unexpected("no web view");
  const char* deliver = ot::shell::gtk::kPageDeliverMessage;
  const char* release = ot::shell::gtk::kPageReleaseMessage;
  GVariant* empty = g_variant_new_array(G_VARIANT_TYPE_BYTESTRING, nullptr, 0);
  g_variant_ref_sink(empty);
  WebKitUserMessage* messages[] = {
      webkit_user_message_new("ot-something", g_variant_new("(ts@aay)", guint64(1), "[]", empty)),
      webkit_user_message_new(deliver, nullptr),
      webkit_user_message_new(deliver, g_variant_new("(s)", "[[0,1,0,5]]")),
      webkit_user_message_new(deliver, g_variant_new("(ts)", guint64(1), "[]")),
      webkit_user_message_new(deliver, g_variant_new("(ts@aay)", guint64(0), "[[0,1,0,5]]", empty)),
      webkit_user_message_new(deliver, g_variant_new("(ts@aay)", guint64(7), "[", empty)),
      webkit_user_message_new(release, nullptr),
      webkit_user_message_new(release, g_variant_new("(s)", "now")),
      webkit_user_message_new(release, g_variant_new("(t)", guint64(0))),
      webkit_user_message_new(release, g_variant_new("(t)", guint64(7))),
  };
  for (WebKitUserMessage* message : messages) {
    webkit_web_view_send_message_to_page(WEBKIT_WEB_VIEW(view), message, nullptr, nullptr, nullptr);
  }
  g_variant_unref(empty);
  return nullptr;
}

std::expected<json, std::string> ready(const Call& call) {
  if (++ready_windows == expected_windows) {
    // Every page listens now: one event to term-2 only, then a turn for anything stray to land.
    call.app.emit_to("term-2", "ping", json{{"to", "term-2"}});
    g_timeout_add(
        800,
        [](gpointer data) -> gboolean {
          auto* app = static_cast<ot::shell::App*>(data);
          const bool ok = pinged == std::set<std::string>{"term-2"};
          finish(*app, ok, fmt::format("pinged {}", json(pinged).dump()));
          return G_SOURCE_REMOVE;
        },
        &call.app);
  }
  return nullptr;
}

std::expected<json, std::string> got_ping(const Call& call) {
  pinged.insert(call.request.window_label);
  return nullptr;
}

void press_super_k(GtkWidget* toplevel);
int press_on_map_tag = 0;

// Hands the web view a Super+K press as the window system would, once the window is on the
// screen: a window shows only after its page has loaded, and the page asks from its load event.
std::expected<json, std::string> synth_super_key(const Call& call) {
  auto window = call.app.window(call.request.window_label);
  if (!window) return std::unexpected("no window");
  GtkWidget* toplevel = toplevel_of(window->label());
  if (!toplevel) return std::unexpected("no toplevel");
  if (gtk_widget_get_mapped(toplevel)) {
    press_super_k(toplevel);
  } else {
    g_signal_connect(toplevel, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                       g_signal_handlers_disconnect_by_data(w, &press_on_map_tag);
                       press_super_k(w);
                       return FALSE;
                     }),
                     &press_on_map_tag);
  }
  return nullptr;
}

void press_super_k(GtkWidget* toplevel) {
  GdkWindow* gdk_window = gtk_widget_get_window(toplevel);
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gdk_window));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = GDK_SUPER_MASK;
  event->key.keyval = GDK_KEY_k;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        GDK_KEY_k, &keys, &n) &&
      n > 0) {
    event->key.hardware_keycode = guint16(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(
      event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Chooses the app menu's About item of the window `label` (the asking one by default) and says
// over which window each panel shown is and whether it holds up the others; with `close`, the
// panels are then closed as their Close button does.
std::expected<json, std::string> about_panel(const Call& call) {
  auto* app = dynamic_cast<ot::shell::gtk::GtkApp*>(&call.app);
  if (!app) return std::unexpected("no app");
  const std::string label = call.request.args.value("label", call.request.window_label);
  const bool close = call.request.args.value("close", true);
  app->standard_actions(label).about();
  json panels = json::array();
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) {
    GtkWindow* panel = GTK_WINDOW(l->data);
    if (!GTK_IS_ABOUT_DIALOG(panel) || !gtk_widget_get_visible(GTK_WIDGET(panel))) continue;
    GtkWindow* parent = gtk_window_get_transient_for(panel);
    const char* role = parent ? gtk_window_get_role(parent) : nullptr;
    panels.push_back(json{{"over", role ? json(role) : json(nullptr)},
                          {"modal", bool(gtk_window_get_modal(panel))}});
    if (close) gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CLOSE);
  }
  g_list_free(list);
  return panels;
}

// What a large request meets on the app's side: the order requests are taken in, how long its
// arguments take to parse, and the longest the main loop went without turning meanwhile.
std::vector<json> notes;
gint64 last_turn = 0;
gint64 longest_stop = 0;
guint watch_source = 0;

std::expected<json, std::string> note(const Call& call) {
  notes.push_back(call.request.args.value("i", json()));
  return nullptr;
}

// A note taken with how many requests still wait in its window's line: a request that went past
// one being parsed finds it there.
std::expected<json, std::string> note_passing(const Call& call) {
  auto* app = dynamic_cast<ot::shell::gtk::GtkApp*>(&call.app);
  auto window = app ? app->shell_window(call.request.window_label) : nullptr;
  if (!window) return std::unexpected("no window");
  notes.push_back(json{call.request.args.value("i", json()), window->waiting_requests()});
  return nullptr;
}

std::expected<json, std::string> ignore(const Call&) {
  return nullptr;
}

std::expected<json, std::string> noted(const Call&) {
  return std::exchange(notes, {});
}

std::expected<json, std::string> parse_cost(const Call& call) {
  const std::string text = call.request.args.dump();
  const gint64 start = g_get_monotonic_time();
  const json parsed = json::parse(text);
  return double(g_get_monotonic_time() - start) / 1000.0 + (parsed.is_null() ? 1 : 0);
}

std::expected<json, std::string> watch_main(const Call&) {
  last_turn = g_get_monotonic_time();
  longest_stop = 0;
  if (!watch_source) {
    watch_source = g_timeout_add(
        2,
        [](gpointer) -> gboolean {
          const gint64 now = g_get_monotonic_time();
          longest_stop = std::max(longest_stop, now - last_turn);
          last_turn = now;
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  return nullptr;
}

std::expected<json, std::string> main_stop(const Call&) {
  if (watch_source) g_source_remove(watch_source);
  watch_source = 0;
  longest_stop = std::max(longest_stop, g_get_monotonic_time() - last_turn);
  return double(longest_stop) / 1000.0;
}

const ot::ipc::Command kHostCommands[] = {
    {"echo", Runs::Main, "test", echo},
    {"test_done", Runs::Main, "test", test_done},
    {"stream", Runs::Task, "test", stream},
    {"interleave", Runs::Task, "test", interleave},
    {"mixed", Runs::Task, "test", mixed},
    {"transport", Runs::Main, "test", transport},
    {"send_malformed", Runs::Main, "test", send_malformed},
    {"releases", Runs::Main, "test", releases},
    {"ready", Runs::Main, "test", ready},
    {"got_ping", Runs::Main, "test", got_ping},
    {"synth_super_key", Runs::Main, "test", synth_super_key},
    {"about_panel", Runs::Main, "test", about_panel},
    {"note", Runs::Main, "test", note},
    // In place of the product's terminal input: a paste is a large request on the main thread.
    {"pty_write", Runs::Main, "test", note},
    {"noted", Runs::Main, "test", noted},
    {"note_passing", Runs::Main, "test", note_passing},
    {"ignore", Runs::Task, "test", ignore},
    {"parse_cost", Runs::Task, "test", parse_cost},
    {"watch_main", Runs::Main, "test", watch_main},
    {"main_stop", Runs::Main, "test", main_stop},
};

void load_pages(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    compressed_pages["/" + entry.path().filename().string()] =
        ot::assets::brotli_compress(text.str(), 5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell_test_host <page> [windows] [stores]\n");
    return 2;
  }
  const std::string page = argv[1];
  expected_windows = argc > 2 ? std::atoi(argv[2]) : 1;
  // "stores": the product's stores are opened first, as the real set-up does.
  const bool stores = argc > 3 && std::string(argv[3]) == "stores";
  load_pages(OT_TEST_PAGES_DIR);

  ot::shell::Config config;
  config.product_name = "Shell test";
  config.version = "0";
  config.identifier = "com.vantrel.ombrelterminal.shelltest";
  config.csp = std::string(ot::app::kContentSecurityPolicy);
  config.grant = ot::app::page_grant();
  config.assets = [](std::string_view path) -> std::optional<std::string> {
    auto it = compressed_pages.find(std::string(path));
    if (it == compressed_pages.end()) return std::nullopt;
    auto bytes = ot::assets::brotli_decompress(
        std::span(reinterpret_cast<const unsigned char*>(it->second.data()), it->second.size()));
    if (!bytes) return std::nullopt;
    return *bytes;
  };
  config.webgl_only_assets = {"/webgl_only.js"};

  ot::shell::Hooks hooks;
  hooks.ipc = ot::test::host_ipc(kHostCommands);
  hooks.runs_aside = ot::test::host_runs_aside(kHostCommands);
  // The page that checks the size it lays itself out at before its window shows has a menu bar
  // above it, as the app's windows do.
  if (page == "shows") {
    hooks.menu_builder = [](ot::shell::App&) -> std::optional<ot::menu::Menu> {
      ot::menu::Item shell_menu;
      shell_menu.kind = ot::menu::Item::Kind::Submenu;
      shell_menu.id = "shell";
      shell_menu.title = "Shell";
      ot::menu::Item nothing;
      nothing.id = "noop";
      nothing.title = "Nothing";
      shell_menu.children.push_back(nothing);
      return ot::menu::Menu{.items = {shell_menu}};
    };
  }
  hooks.setup = [page, stores](ot::shell::App& app) {
    if (stores) ot::app::setup_stores(app);
    for (int n = 1; n <= expected_windows; ++n) {
      auto options = ot::app::window_options(n, std::nullopt, ot::core::is_smoke(), true,
                                             ot::core::smoke_plan_literal(), 0);
      options.path = "/" + page + ".html";
      // The pages that check when their window shows learn when it was made: on a machine too
      // loaded to load a page within the shell's bound, the window rightly shows before the load.
      if (page == "shows" || page.starts_with("drawn")) {
        const auto made = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        options.path += "?made=" + std::to_string(made.count());
      }
      // Only the page that checks it waits for its word; the others show once loaded.
      options.shows_when_drawn = page.starts_with("drawn");
      if (!app.open_window(options)) {
        std::fprintf(stderr, "could not open a window\n");
        ot::platform::exit_now(2);
      }
    }
  };
  hooks.window_event = [](ot::shell::App&, ot::shell::Window& window, ot::shell::WindowEvent e) {
    if (e == ot::shell::WindowEvent::Destroyed)
      std::printf("DESTROYED %s\n", window.label().c_str());
  };
  hooks.run_event = [](ot::shell::App&, ot::shell::RunEvent e) {
    if (e == ot::shell::RunEvent::Exit) std::printf("RUN EXIT\n");
  };
  ot::platform::exit_now(ot::test::build_and_run(std::move(config), std::move(hooks)));
}
