// Two quit requests at once (a second Cmd+Q, a signal after a confirmed quit) must never run two
// saves of the same files: the first request starts the quit and later ones join it.
#include "app/quit.hpp"

#include <atomic>
#include <future>
#include <thread>

#include "app/window_terminals.hpp"
#include "app/windows.hpp"
#include "core/pools.hpp"
#include "core/report.hpp"
#include "core/smoke.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "session/contents_commands.hpp"
#include "session/history.hpp"
#include "session/session_link.hpp"
#include "terms/terms_flag.hpp"
#include "vm/vm_supervision.hpp"
#include "vm/vms.hpp"

namespace ot::app {

namespace {

std::atomic<bool> quit_started{false};
std::atomic<bool> vms_saved{false};

// Asks every running VM to save its machine and waits for them, once per process.
void save_vms(shell::App& app) {
  if (vms_saved.exchange(true)) return;
  if (auto vms = app.state().get<vm::Vms>()) vm::save_vms_for_quit(*vms);
}

[[noreturn]] void no_thread() {
  core::report_line("failed to spawn thread");
  platform::exit_now(1);
}

void start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    no_thread();
  }
}

std::vector<std::string> busy_programs(shell::App& app) {
  auto terminals = app.state().get<WindowTerminals>();
  if (!terminals) return {};
  return terminals->busy_programs();
}

void quit_thread(shell::App& app) {
  // 1. Every window saves its terminals' newest text before the session is written.
  session::contents_flush_all(app);
  // The VMs' save can take minutes: it runs here so the main thread keeps serving the page.
  save_vms(app);
  // 2. The save runs where windows live; this thread only waits for it.
  std::promise<void> saved;
  shell::post_to_main([&] {
    save_for_quit(app);
    saved.set_value();
  });
  saved.get_future().wait();
  // 3. The loop ends after its current event and the process exits with code 0.
  app.exit(0);
}

}  // namespace

void request_quit(shell::App& app) {
  core::worker_pool().submit([&app] {
    std::vector<std::string> names;
    try {
      names = core::run_blocking([&app] { return busy_programs(app); }).get();
    } catch (...) {
      names.clear();  // a failed check asks nothing
    }
    shell::post_to_main([&app, busy = !names.empty()] {
      auto all = app.windows();
      if (all.empty() || !busy) {
        graceful_quit(app);
        return;
      }
      std::shared_ptr<shell::Window> chosen = all.front();
      for (const auto& w : all) {
        if (w->is_focused()) {
          chosen = w;
          break;
        }
      }
      chosen->focus();
      app.emit_to(chosen->label(), "cmd", "confirmQuit");
    });
  });
}

void graceful_quit(shell::App& app) {
  if (!terms::terms_accepted()) {
    app.exit(0);
    return;
  }
  if (quit_started.exchange(true)) return;
  start_thread([&app] { quit_thread(app); });
}

void save_for_quit(shell::App& app) {
  // 1. Running VMs save their machine state (already done when the quit thread got here).
  save_vms(app);
  auto link = session::session_link(app);
  if (terms::terms_accepted()) {
    for (const auto& w : app.windows()) {
      link->note_frame(session::window_number(w->label()), session::window_frame(*w));
    }
    // The last set goes first: session.json must not look newer than it at the next start.
    if (auto history = app.state().get<session::History>()) history->save_last_set_at_quit();
    link->write();
  }
  link->set_quitting();
}

std::expected<nlohmann::json, std::string> quit_app(const ipc::Call& call) {
  graceful_quit(call.app);
  return nullptr;
}

void install_signals(shell::App& app) {
  auto pipe = platform::install_signal_pipe(core::is_smoke());
  if (!pipe) return;  // signals keep their default action: the process ends without saving
  start_thread([&app, fd = pipe->read_fd] {
    while (auto signal = platform::read_signal(fd)) {
      if (*signal == platform::Signal::User1) {
        shell::post_to_main([&app] { request_quit(app); });
        continue;
      }
      platform::reset_termination_signals();
      graceful_quit(app);
    }
  });
}

}  // namespace ot::app
