// The product's window, quit and clipboard paths on the real desktop shell, with the pieces that
// later modules provide played by small real stand-ins: a session store that counts its writes
// (and can be slow), terminals that are real `sleep` children, and a link opener that records.
// Usage: app_test_host <scenario>. The exit code is the verdict unless a driver judges it.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/app_config.hpp"
#include "app/clipboard_commands.hpp"
#include "app/commands.hpp"
#include "app/held_windows.hpp"
#include "app/quit.hpp"
#include "app/services.hpp"
#include "app/window_terminals.hpp"
#include "app/windows.hpp"
#include "ipc/dispatch.hpp"
#include "platform/clipboard.hpp"
#include "platform/process.hpp"
#include "session/session_link.hpp"
#include "support/window_test_host.hpp"
#include "terms/terms_flag.hpp"

namespace {

using nlohmann::json;
using ot::ipc::Call;
using ot::ipc::Runs;

std::string scenario;
// Atomic, so the count stays right whichever thread the session is written from.
std::atomic<int> session_writes{0};
std::atomic<bool> saw_confirm{false};
std::atomic<bool> verdict_ok{true};
std::string verdict_detail;

// Flushed line by line, because output to a pipe is otherwise held back in a buffer and a driver
// waiting for READY or SAVING wouldn't see it in time.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Stands in for the saved session: it ignores window changes and counts the writes, which main
// compares with what the scenario allows.
class CountingSession : public ot::session::SessionLink {
 public:
  explicit CountingSession(int write_ms) : write_ms_(write_ms) {}
  void stage_window(const std::string&, const ot::core::SavedWindow&) override {}
  void note_frame(std::uint32_t, const std::optional<ot::core::WindowFrame>&) override {}
  void forget_window(std::uint32_t, const std::string&) override {}
  void write() override {
    // The lines before and after the pause let a driver tell a write that is under way from one
    // that has finished.
    say("SAVING");
    if (write_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(write_ms_));
    say(fmt::format("SESSION WRITE {}", ++session_writes));
  }

 private:
  int write_ms_;
};

// Plays the terminals with real child processes, so that ending a window has a visible effect. The
// mutex guards both containers, and one window label may own several children.
class SleepTerminals : public ot::app::WindowTerminals {
 public:
  pid_t spawn(const std::string& label) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::lock_guard lock(mutex_);
    children_.emplace(label, pid);
    return pid;
  }
  // Kills a window's children and waits for them, so that a pid is reported as ended when the
  // process is really gone and no zombie stays behind. A label without children does nothing.
  void end_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto [begin, end] = children_.equal_range(label);
    for (auto it = begin; it != end; ++it) {
      ::kill(it->second, SIGKILL);
      ::waitpid(it->second, nullptr, 0);
      say(fmt::format("ENDED {} {}", label, it->second));
      ended_.push_back(it->second);
    }
    // Erased after the loop, because removing an entry while walking the range would invalidate
    // the iterator in use.
    children_.erase(begin, end);
  }
  // One entry per child across all windows: two children give "sleep" twice.
  std::vector<std::string> busy_programs() override {
    std::lock_guard lock(mutex_);
    return std::vector<std::string>(children_.size(), "sleep");
  }
  // Cleanup after the run, so that no child outlives the test. It leaves `ended_` alone, which
  // keeps the close_kills check about children ended through end_window.
  void end_all() {
    std::lock_guard lock(mutex_);
    for (auto& [label, pid] : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    children_.clear();
  }
  std::vector<pid_t> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::multimap<std::string, pid_t> children_;
  std::vector<pid_t> ended_;
};

// This reference is kept beside the app's own, so main can still use the object after the app has
// ended.
auto terminals = std::make_shared<SleepTerminals>();
std::mutex links_mutex;
std::vector<std::string> opened_links;

// Records a failure without stopping, so several reasons can pile up. main turns them into exit
// code 1.
void fail(const std::string& why) {
  verdict_ok = false;
  verdict_detail += why + "; ";
}

std::expected<json, std::string> test_done(const Call& call) {
  // A page that sends no `ok` counts as failed. The app exits with 0 either way, because the
  // verdict is kept apart from the app's exit code.
  if (!call.request.args.value("ok", false)) fail(call.request.args.value("detail", json()).dump());
  call.app.exit(0);
  return nullptr;
}

std::expected<json, std::string> spawn_child(const Call& call) {
  // The child belongs to the window whose page made the call, and the page gets its pid back.
  return terminals->spawn(call.request.window_label);
}

std::expected<json, std::string> quit_command(const Call& call) {
  ot::app::request_quit(call.app);
  return nullptr;
}

std::expected<json, std::string> note_confirm(const Call&) {
  saw_confirm = true;
  return nullptr;
}

std::expected<json, std::string> opened(const Call&) {
  std::lock_guard lock(links_mutex);
  return opened_links;
}

// The desktop's clipboard, or its PRIMARY selection with `primary`.
std::expected<json, std::string> system_clipboard(const Call& call) {
  // An argument of the wrong type is passed back as an error, while a missing one means the
  // ordinary clipboard.
  auto primary = call.args.optional_boolean("primary");
  if (!primary) return std::unexpected(primary.error());
  auto text = ot::clipboard::make_system_clipboard(primary->value_or(false)
                                                       ? ot::clipboard::Selection::Primary
                                                       : ot::clipboard::Selection::Clipboard)
                  ->read_text();
  if (!text) return std::unexpected(text.error());
  // Three outcomes stay distinct for the page: an error, null when the clipboard holds no text,
  // and the text itself.
  return *text ? json(**text) : json(nullptr);
}

// The person agrees in this window: the held windows open, the first in this very window.
std::expected<json, std::string> accept(const Call& call) {
  // Agreement is recorded before the services start. The second start must change nothing: opening
  // the held windows again would show up in the label check below.
  ot::terms::set_terms_accepted(true);
  ot::app::start_services(call.app, call.app.window(call.request.window_label));
  ot::app::start_services(call.app, call.app.window(call.request.window_label));  // no-op
  // Gives the held windows a second and a half to open before they are counted.
  g_timeout_add(
      1500,
      [](gpointer data) -> gboolean {
        auto& app = *static_cast<ot::shell::App*>(data);
        std::vector<std::string> labels;
        for (const auto& w : app.windows()) labels.push_back(w->label());
        // Three windows were held and the first one reuses the window that accepted, so the total
        // is three and not four.
        if (labels != std::vector<std::string>{"term-1", "term-2", "term-3"}) {
          fail("windows " + json(labels).dump());
        }
        const ot::shell::Frame f = app.window("term-1")->frame();
        // The saved frame was 500 x 300 at 40,50. The position is kept and the size is raised to
        // the minimum of 640 x 400.
        if (f.x != 40 || f.y != 50 || f.w != 640 || f.h != 400) {
          fail(fmt::format("accepting window at {},{} {}x{}", f.x, f.y, f.w, f.h));
        }
        app.exit(0);
        return G_SOURCE_REMOVE;
      },
      &call.app);
  return nullptr;
}

const ot::ipc::Command kHostCommands[] = {
    {"accept", Runs::Main, "test", accept},
    {"test_done", Runs::Main, "test", test_done},
    {"spawn_child", Runs::Main, "test", spawn_child},
    {"quit_command", Runs::Main, "test", quit_command},
    {"note_confirm", Runs::Main, "test", note_confirm},
    {"opened", Runs::Main, "test", opened},
    {"system_clipboard", Runs::Main, "test", system_clipboard},
};

// Window geometry as the X server has it, for the windows the product opened.
void check_geometry(ot::shell::App& app) {
  // The first window is centred: (1920 - 1280) / 2 = 320 and (1080 - 800) / 2 = 140. The next ones
  // step by 28 from 120,90: term-2 is one step on at 148,118, term-8 seven steps on at 316,286,
  // and term-9 starts again at 120,90.
  const std::map<std::string, std::array<int, 4>> expected = {
      {"term-1", {320, 140, 1280, 800}},  // centred on the 1920 x 1080 screen
      {"term-2", {148, 118, 1280, 800}},
      {"term-8", {316, 286, 1280, 800}},
      {"term-9", {120, 90, 1280, 800}},
      {"term-10", {10, 20, 640, 400}},  // a saved 300 x 200 frame, raised to the minimum
  };
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
    // The window role carries the label. Toplevels without a role, or with one that isn't in the
    // table, are passed over.
    if (!role || !expected.count(role)) continue;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(l->data));
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    const std::array<int, 4> got{x, y, gdk_window_get_width(gw), gdk_window_get_height(gw)};
    if (got != expected.at(role)) {
      fail(fmt::format("{} at {},{} {}x{}", role, got[0], got[1], got[2], got[3]));
    }
  }
  app.exit(0);
}

void setup(ot::shell::App& app) {
  const bool slow = scenario == "signals";
  app.state().manage<ot::session::SessionLink>(std::make_shared<CountingSession>(slow ? 4000 : 0));
  app.state().manage<ot::app::WindowTerminals>(terminals);
  // Links are recorded for the page to check, and no browser is started.
  ot::app::set_link_opener([](const std::string& url) {
    std::lock_guard lock(links_mutex);
    opened_links.push_back(url);
  });
  if (scenario == "held") {
    // Three windows wait for the terms, and just the first has a saved frame, which the accepting
    // window must take over.
    const ot::core::SavedWindow framed{ot::core::WindowFrame{40, 50, 500, 300}, json{{"n", 1}}};
    const ot::core::SavedWindow plain{std::nullopt, json{{"n", 2}}};
    app.state().manage(std::make_shared<ot::app::HeldWindows>(std::vector{framed, plain, plain}));
  }
  // These two scenarios test the time before the terms are accepted, so they have to start without
  // agreement.
  if (scenario != "terms_pending" && scenario != "held") ot::terms::set_terms_accepted(true);
  ot::app::install_signals(app);

  if (scenario == "geometry") {
    // Nine new windows take term-1 to term-9, and the saved one after them becomes term-10.
    for (int i = 0; i < 9; ++i) ot::app::open_window(app, std::nullopt);
    ot::core::SavedWindow saved{ot::core::WindowFrame{10, 20, 300, 200}, json::object()};
    ot::app::open_window(app, saved);
    // A window shows once its page has loaded: ten pages in one web process take a while on a
    // loaded machine, so the check waits (20 s at most) for every window to be on the screen.
    static int waited_ms = 0;
    // The callback runs after setup has returned, so its counter is static and the app comes in
    // through the data pointer.
    g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          bool all_shown = true;
          for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
            const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
            if (role && std::string_view(role).starts_with("term-") &&
                !gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
              all_shown = false;
            }
          }
          waited_ms += 100;
          // Polls every 100 ms, 200 times at most. When the time is up the geometry is checked
          // anyway.
          if (!all_shown && waited_ms < 20000) return G_SOURCE_CONTINUE;
          check_geometry(*static_cast<ot::shell::App*>(data));
          return G_SOURCE_REMOVE;
        },
        &app);
    return;
  }
  // The product opens its windows on /index.html; here that is the scenario's page.
  if (!ot::app::open_window(app, std::nullopt)) ot::platform::exit_now(2);
  // Printed after the signal handlers are installed and the window is open, so a driver can send
  // its signal from here on.
  say("READY");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: app_test_host <scenario>\n");
    return 2;
  }
  scenario = argv[1];
  const auto pages = ot::test::read_pages(OT_APP_TEST_PAGES);
  if (scenario == "clipboard" || scenario == "clipboard_smoke") {
    // GTK is started early because the clipboard needs a display before the app runs. The two
    // selections get different texts, so a mix-up between them shows.
    gtk_init(nullptr, nullptr);
    (void)ot::clipboard::make_system_clipboard()->write_text("outside");
    (void)ot::clipboard::make_system_clipboard(ot::clipboard::Selection::Primary)
        ->write_text("selected outside");
  }

  ot::shell::Hooks hooks;
  hooks.ipc = ot::test::host_ipc(kHostCommands);
  hooks.setup = setup;
  hooks.window_event = ot::app::on_window_event;
  hooks.run_event = ot::app::on_run_event;
  // The page has the scenario's name, except that signals and terms_pending share idle.html.
  const std::string page =
      "/" + (scenario == "signals" || scenario == "terms_pending" ? "idle" : scenario) + ".html";
  const int code = ot::test::build_and_run(
      ot::test::host_config("App test", "com.vantrel.ombrelterminal.apptest", pages, page),
      std::move(hooks));
  // Runs after the app's loop has ended and before the verdict, so the children are gone whatever
  // the outcome.
  terminals->end_all();

  // What each scenario must have seen by the time the process ends.
  const int writes = session_writes.load();
  // Asking to quit twice must still save the session exactly once.
  if (scenario == "quit_twice" && writes != 1) fail(fmt::format("{} session writes", writes));
  if (scenario == "confirm" && (!saw_confirm || writes != 1)) {
    fail(fmt::format("confirm seen {}, {} session writes", saw_confirm.load(), writes));
  }
  // Closing the last window must both end its child and save the session, once each.
  if (scenario == "close_kills") {
    if (terminals->ended().size() != 1) fail("the window's child was not ended");
    if (writes != 1) fail(fmt::format("{} session writes after the last window", writes));
  }
  if (scenario == "terms_pending" && writes != 0) fail("saved before the terms");
  say(fmt::format("EXIT {} {}{}", code, verdict_ok ? "pass" : "fail ", verdict_detail));
  // A failed check overrides the app's own exit code with 1, otherwise that code is passed on.
  ot::platform::exit_now(verdict_ok ? code : 1);
}
