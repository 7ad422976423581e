// Each background service of a later module starts at its numbered place below, in this order.
#include "app/services.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/held_windows.hpp"
#include "app/windows.hpp"
#include "audit/audit_collector.hpp"
#include "audit/audit_feeds.hpp"
#include "audit/audit_helper_upkeep.hpp"
#include "audit/collector_choice.hpp"
#include "audit/helper_stream.hpp"
#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "core/smoke.hpp"
#include "platform/thread.hpp"
#include "platform/unix_socket.hpp"
#include "session/session_link.hpp"
#include "settings/settings.hpp"
#include "terminals/ptys.hpp"
#include "terms/terms_flag.hpp"
#include "updates/update_checks.hpp"

namespace ot::app {

namespace {

// Goes from false to true once and is never reset, so a second call after acceptance returns
// before it can start duplicate threads or reopen windows.
std::atomic<bool> services_started{false};

}  // namespace

void start_services(shell::App& app, const std::shared_ptr<shell::Window>& accepting) {
  if (!terms::terms_accepted()) return;
  // Tested after the terms: exchange sets the flag even when it only asks, so the other order
  // would spend the single start on a call made too early.
  if (services_started.exchange(true)) return;

  // 1. The automatic update checks (outside self-test runs, when a feed is configured).
  if (auto updates = app.state().get<updates::Updates>();
      updates && !core::is_smoke() && updates::update_feed_url(*updates)) {
    // The detached thread holds its own handle to the update state, but app only by reference, so
    // app has to outlive it.
    std::thread([&app, updates] { updates::update_check_loop(app, updates); }).detach();
  }
  // 2-5. The audit threads "audit-dns", "audit-bytes", "audit-monitor" and "audit-helper".
  if (auto audit = app.state().get<audit::Audit>()) {
    auto feeds = audit::start_audit_feeds(*audit);
    // Built from the running feeds, so those must start first.
    auto collector = std::make_shared<audit::AuditCollector>(*audit, *feeds);
    app.state().manage(feeds);
    app.state().manage(collector);
    // The Ptys handle is looked up once, here, while the list is rebuilt at each call; with no
    // Ptys registered the list is empty.
    auto terminals = [ptys = app.state().get<terminals::Ptys>()] {
      std::vector<audit::TerminalChild> list;
      if (!ptys) return list;
      for (auto& child : terminals::ptys_children(*ptys)) {
        list.push_back({child.id, std::move(child.window), child.pid});
      }
      return list;
    };
    // The lambda is mutable because it moves its process source into the thread's function.
    auto started = platform::start_named_thread(
        "audit-monitor", [terminals, collector, source = audit::system_process_source()]() mutable {
          audit::audit_monitor_thread(terminals, collector, std::move(source));
        });
    // A thread that can't start costs only its own service: the error is printed and the rest of
    // the start-up, windows included, goes on.
    if (!started)
      std::fprintf(stderr, "audit: can't start audit-monitor: %s\n", started.error().c_str());
    auto settings = app.state().get<settings::Settings>();
    // Read at each call, not captured as a value, so a changed setting is seen the next time the
    // helper thread asks.
    auto choice = [settings] {
      return settings ? audit::audit_collector_setting(*settings) : std::string("default");
    };
    auto batch_inputs = [settings, terminals] {
      audit::HelperBatchInputs in;
      in.terminals = terminals();
      if (settings) {
        // An unset policy becomes "sensitive"; without a settings store the field keeps its own
        // default.
        in.file_read_policy =
            settings::settings_get_str(*settings, "audit_file_reads").value_or("sensitive");
      }
      in.now_ms = static_cast<std::int64_t>(core::now_ms());
      in.own_uid = platform::current_uid();
      const char* home = std::getenv("HOME");
      // getenv gives null when HOME is unset, and a std::string can't be assigned from null.
      in.home = home ? home : "";
      in.data = core::data_dir().string();
      return in;
    };
    started =
        platform::start_named_thread("audit-helper", [choice, collector, audit, batch_inputs] {
          audit::read_helper_stream(choice, collector, audit, batch_inputs);
        });
    if (!started)
      std::fprintf(stderr, "audit: can't start audit-helper: %s\n", started.error().c_str());
  }
  // 6. The audit helper's upkeep thread "auditor".
  if (auto auditor = app.state().get<audit::Auditor>()) {
    // Done before the thread starts, and even when the upkeep below is skipped for want of the
    // audit store or settings.
    auditor->mark_registration_now();
    auto audit = app.state().get<audit::Audit>();
    auto settings = app.state().get<settings::Settings>();
    if (audit && settings) {
      auto started = platform::start_named_thread("auditor", [auditor, audit, settings] {
        audit::auditor_upkeep(*auditor, *audit, *settings,
                              {.sleep = [](auto d) { std::this_thread::sleep_for(d); }});
      });
      if (!started)
        std::fprintf(stderr, "audit: can't start auditor: %s\n", started.error().c_str());
    }
  }

  // The windows held back while the terms were pending.
  std::vector<core::SavedWindow> held;
  // Stays empty when the terms were already accepted at launch, since the set-up registers a
  // holder only while they are pending.
  if (auto holder = app.state().get<HeldWindows>()) held = holder->take();
  auto next = held.begin();
  // With three windows held, the accepting one takes the first and two are opened below; without
  // an accepting window all three are opened.
  if (accepting && next != held.end()) {
    if (!core::is_smoke() && next->frame) {
      const auto [w, h] = raised_size(*next->frame);
      accepting->set_frame({next->frame->x, next->frame->y, w, h});
    }
    // The accepting window is already open, so the saved state is staged under its existing label
    // instead of going through open_window.
    session::session_link(app)->stage_window(accepting->label(), *next);
    ++next;
  }
  for (; next != held.end(); ++next) open_window(app, *next);
}

}  // namespace ot::app
