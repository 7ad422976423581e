// The order is fixed: later steps use what earlier ones made (the terms check reads the options,
// the audit store follows the command log). A module that arrives takes its numbered slot.
#include "app/setup.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "api/agent_methods.hpp"
#include "api/publish.hpp"
#include "app/held_windows.hpp"
#include "app/quit.hpp"
#include "app/services.hpp"
#include "app/single_instance.hpp"
#include "app/windows.hpp"
#include "audit/audit_helper.hpp"
#include "audit/audit_store.hpp"
#include "cmdlog/cmdlog_db.hpp"
#include "cmdlog/terminal_log_link.hpp"
#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/report.hpp"
#include "core/smoke.hpp"
#include "core/store_folder.hpp"
#include "keys/apply.hpp"
#include "platform/app_install.hpp"
#include "sandbox/sandbox_host_link.hpp"
#include "session/contents.hpp"
#include "session/history.hpp"
#include "session/session.hpp"
#include "session/startup_upkeep.hpp"
#include "settings/settings.hpp"
#include "settings/settings_load.hpp"
#include "shell_integration/integration_files_link.hpp"
#include "terminals/ptys.hpp"
#include "terminals/token_file.hpp"
#include "terms/terms_flag.hpp"
#include "user_themes/user_themes_commands.hpp"
#include "vm/vm_create.hpp"
#include "vm/vms.hpp"

namespace ot::app {

std::optional<std::filesystem::path> state_file_path(const char* override_variable,
                                                     const char* file_name) {
  if (auto v = core::env_utf8_nonempty(override_variable)) return std::filesystem::path(*v);
  if (smoke_without_data_dir()) return std::nullopt;
  return core::data_dir() / file_name;
}

bool references_data_folder() {
  if (core::env_nonempty("OT_DATA_DIR")) return true;
  return !core::env_utf8_nonempty("OT_SESSION_FILE") && !core::env_utf8_nonempty("OT_HISTORY_FILE");
}

SetupValues setup_stores(shell::App& app) {
  SetupValues v;

  // 1. The saved session.
  core::SessionRead read =
      core::read_session_file(state_file_path("OT_SESSION_FILE", "session.json"));
  v.saved_windows = std::move(read.windows);
  v.session_read_cleanly = read.read_cleanly;
  if (read.path) v.session_mtime_ms = core::modified_ms(*read.path);
  auto session = std::make_shared<session::Session>(read.path, read.read_cleanly);
  app.state().manage(session);
  app.state().manage<session::SessionLink>(session);

  // 2. VM bookkeeping: the terminals start VM panes through it, the VM commands read it.
  auto vms = std::make_shared<vm::Vms>(&app, vm::default_vm_root());
  vms->set_vm_creator([](vm::Vms& v, const vm::VmSpec& spec) { return vm::create_vm(v, spec); });
  app.state().manage(vms);
  app.state().manage<terminals::VmHost>(vms);

  // 3. Options.
  auto settings = settings::load_settings(settings::settings_path());
  app.state().manage(settings);

  // 4. Terms check.
  v.terms_accepted =
      terms::refresh_terms_accepted(settings::settings_get(*settings, "terms_accepted"));

  // 5. Saved terminal contents: the folder is made by the first save, not here.
  auto contents = std::make_shared<session::Contents>(core::data_dir() / "contents");
  app.state().manage(contents);

  // 6. Recent: a closed Linux VM session is kept while its VM folder is.
  core::HistoryRead history_read = core::read_history_file(
      state_file_path("OT_HISTORY_FILE", "history.json"), session::history_shapes());
  v.history_read_cleanly = history_read.read_cleanly;
  auto history = std::make_shared<session::History>(app, history_read.path, vms->vm_root() / "vms");
  history->load(history_read.value);
  app.state().manage(history);
  app.state().manage<session::HistoryLink>(history);
  history->history_expire();
  if (history_read.read_cleanly) history->history_write();
  session::catch_up_last_set(*history, v.saved_windows, v.session_mtime_ms);
  session::startup_contents_sweep(*contents, *history, v.saved_windows,
                                  {.session_read_cleanly = v.session_read_cleanly,
                                   .history_read_cleanly = v.history_read_cleanly,
                                   .option_on = session::restore_contents_on(settings.get()),
                                   .references_this_folder = references_data_folder()});

  // 7. Command log: the page's commands find `CommandLog`, the terminals its reader side.
  auto command_log = cmdlog::open_command_log();
  app.state().manage(command_log);
  app.state().manage(cmdlog::terminal_log_link(command_log));

  // 8. Shell integration, only when every file was written; else shells start without it. No
  // terminal runs yet, so any token file still waiting is one an earlier run left behind.
  terminals::sweep_token_files(core::data_dir());
  if (auto paths = shell_integration::write_shell_integration(core::data_dir())) {
    auto integration = std::make_shared<shell_integration::ShellIntegration>(std::move(*paths));
    app.state().manage(integration);
    app.state().manage(shell_integration::integration_files_link(integration));
  }
  // Light sandboxes start through this program's own walls.
  app.state().manage(sandbox::sandbox_host());

  // 9. Control API.
  if (auto api = api::publish_control_api(&app, shell::post_to_main)) {
    // An agent's home terminal is checked against the terminal's shell process.
    (*api)->set_terminal_lookup(
        [weak = std::weak_ptr(app.state().get<terminals::Ptys>())](
            std::uint32_t id) -> std::optional<api::ApiState::TerminalShell> {
          auto ptys = weak.lock();
          if (!ptys) return std::nullopt;
          for (const auto& child : terminals::ptys_children(*ptys)) {
            if (child.id == id && child.pid > 0) {
              return api::ApiState::TerminalShell{child.window, static_cast<int>(child.pid)};
            }
          }
          return std::nullopt;
        });
    (*api)->set_method_handler(api::dispatch_agent_method);
    app.state().manage(*api);
  } else {
    core::report_line(fmt::format("control API unavailable: {}", api.error()));
  }

  // 10. Key bindings, the first registration of the hot keys, and the watcher.
  keys::setup_keys(app);
  // 11. The person's themes.
  user_themes::setup_user_themes(app);

  // 12. Audit log.
  app.state().manage(audit::open_audit_store());
  // The auditor's registration state: its commands answer before the terms are accepted too.
  app.state().manage(audit::Auditor::for_this_process());

  // 13. Signals.
  install_signals(app);
  return v;
}

void open_first_windows(shell::App& app, SetupValues values) {
  auto open = [&](const std::optional<core::SavedWindow>& saved) {
    if (!open_window(app, saved)) {
      core::report_line("Ombrel Terminal: a window couldn't be opened");
      std::exit(1);
    }
  };
  keep_spare_window(app);
  if (!values.terms_accepted) {
    app.state().manage(std::make_shared<HeldWindows>(std::move(values.saved_windows)));
    open(std::nullopt);
    return;
  }
  // The windows first: their web process takes longest to start, and nothing the services'
  // threads do is needed before its page asks, while their first work would only compete with it.
  if (values.saved_windows.empty()) {
    open(std::nullopt);
  } else {
    for (const core::SavedWindow& saved : values.saved_windows) open(saved);
  }
  start_services(app, nullptr);
}

void setup(shell::App& app) {
  // First, so a second start during the rest of the set-up is heard at once; its window opens
  // after the first windows, since requests reach the main thread behind this hook.
  serve_second_starts(app);
  open_first_windows(app, setup_stores(app));
  // An update's relaunch keeps the old version until here: the display is open and the first
  // windows are made.
  platform::confirm_started();
}

}  // namespace ot::app
