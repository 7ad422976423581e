// The builder's steps keep a fixed order; the plugins and shared objects of later modules take
// their places here as those modules arrive.
#include "app/app_main.hpp"

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include "api/mcp_server.hpp"
#include "app/app_commands.hpp"
#include "app/app_config.hpp"
#include "app/app_entry.hpp"
#include "app/commands.hpp"
#include "app/menu_bar.hpp"
#include "app/modes.hpp"
#include "app/quit.hpp"
#include "app/setup.hpp"
#include "app/single_instance.hpp"
#include "app/usage.hpp"
#include "app/window_terminals.hpp"
#include "app/windows.hpp"
#include "audit/audit_label.hpp"
#include "core/data_dir.hpp"
#include "core/report.hpp"
#include "core/smoke.hpp"
#include "ghostty/ghostty_commands.hpp"
#include "platform/app_install.hpp"
#include "platform/desktop.hpp"
#include "platform/file_dialog.hpp"
#include "platform/inherited_children.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/thread.hpp"
#include "sandbox/sandbox_exec.hpp"
#include "terminals/ptys.hpp"
#include "updates/update_install.hpp"
#include "updates/updates_state.hpp"
#include "vm/vm_attach.hpp"

namespace ot::app {

namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

int run_windowed(std::shared_ptr<DataFolderClaim> claim) {
  shell::Hooks hooks;
  hooks.ipc = [](shell::App& app, shell::Request& request) {
    return ipc::invoke_handler(command_table(), app, request);
  };
  hooks.runs_aside = [](std::string_view name) { return ipc::runs_aside(command_table(), name); };
  hooks.setup = setup;
  hooks.window_event = on_window_event;
  hooks.run_event = on_run_event;
  hooks.menu_builder = build_menu_bar;
  hooks.menu_event = on_menu_event;

  updates::UpdaterConfig update_config = updates::build_updater_config();
  update_config.required_files = {std::filesystem::path(kAppLibraryFolder) / kAppLibraryName};
  auto updates = std::make_shared<updates::Updates>(std::move(update_config));
  auto update_hooks = std::make_shared<updates::UpdateHooks>();
  // The restart after an install is a quit (flush, save, end of the loop) that ends in the new
  // version; a quit already under way carries the mark too.
  update_hooks->restart = [](shell::App& a) {
    platform::request_relaunch();
    graceful_quit(a);
  };
  update_hooks->open_link = [](const std::string& address) {
    platform::open_with_default_handler(address);
  };

  // The terminal registry comes before the application: no page can reach a command without it.
  auto ptys = std::make_shared<terminals::Ptys>();

  std::expected<shell::Config, std::string> config = std::unexpected("not built");
  auto started =
      platform::run_on_thread_with_stack(kConfigStackBytes, [&] { config = generated_context(); });
  if (!started) {
    core::report_line(fmt::format("ombrel-terminal: fatal: {}", started.error()));
    return 1;
  }
  if (!config) {
    core::report_line(fmt::format(
        "ombrel-terminal: creating the application configuration failed: {}", config.error()));
    return 101;
  }

  auto app = shell::App::build(std::move(*config), std::move(hooks));
  if (!app) {
    core::report_line(fmt::format("failed to build Ombrel Terminal: {}", app.error()));
    return 1;
  }
  install_global_hotkeys(**app);
  // Held for the whole run; the set-up serves second starts only while it is registered.
  if (claim) (*app)->state().manage(std::move(claim));
  (*app)->state().manage(ptys);
  (*app)->state().manage(updates);
  (*app)->state().manage(update_hooks);
  (*app)->state().manage<WindowTerminals>(ptys);
  audit::set_terminal_lookup([](shell::App& a, std::uint32_t id, const std::string& window) {
    const auto registry = a.state().get<terminals::Ptys>();
    const auto record = registry ? terminals::pty_lookup(*registry, id) : std::nullopt;
    return record && record->window == window;
  });
  // Self-test runs never show a dialog; the choice is a fixed file in the data folder.
  std::shared_ptr<platform::FileDialogs> dialogs = platform::make_native_file_dialogs(**app);
  if (core::is_smoke()) {
    dialogs = std::make_shared<platform::SmokeTestFileDialogs>(core::data_dir() /
                                                               "smoke-dialog-choice.json");
  }
  (*app)->state().manage(dialogs);
  // The application and every state object outlive the loop: background threads (watchers,
  // readers) may still look them up, so the process ends here without tearing anything down.
  const int code = (*app)->run();
  if (platform::relaunch_requested()) {
    // The terminals end as a closed window's do, but are reaped here: the new image, started in
    // this process, would never reap them.
    ptys->end_all_and_reap();
    core::report_line("ombrel-terminal: couldn't start the new version: " +
                      platform::relaunch_started_executable());
    platform::exit_now(1);
  }
  platform::exit_now(code);
}

}  // namespace

int app_main(int argc, char** argv) {
  platform::ignore_broken_pipe();
  platform::remember_start(argc, argv);
  platform::take_relaunch_watch();
  // Before this process starts any child: those it has now came with the image it replaced (an
  // update's relaunch) and nobody else would ever wait for them.
  platform::reap_inherited_children();
  const std::vector<std::string> args(argv, argv + argc);
  const ModeChoice choice = choose_mode(args);
  switch (choice.mode) {
    case Mode::ImportGhostty:
      return ghostty::import_ghostty_cli(choice.args, std::cout, std::cerr);
    case Mode::VmAttach:
      vm::vm_attach(choice.args[0], choice.args[1], choice.args[2]);
      return 0;
    case Mode::Mcp:
      return api::run_mcp_server();
    case Mode::Windowed:
      break;
    case Mode::SandboxExec:
      return sandbox::sandbox_exec(choice.args);
    case Mode::Help:
      std::cout << usage_text() << std::flush;
      return std::cout ? 0 : 1;
    case Mode::Version:
      std::cout << version_line() << std::flush;
      return std::cout ? 0 : 1;
    case Mode::UnknownOption:
      std::cerr << unknown_option_line(choice.args.front()) << std::flush;
      return 2;
  }
  // Before anything reads or writes the data folder (the page's storage is named in the
  // configuration) and before a display is needed: a second start only hands over and ends.
  StartDecision start = claim_data_folder();
  if (start.outcome == StartOutcome::HandedOver) return 0;
  if (!start.message.empty()) core::report_line(start.message);
  if (start.outcome == StartOutcome::Refused) return 1;
  platform::exit_now(run_windowed(std::move(start.claim)));
}

}  // namespace ot::app
