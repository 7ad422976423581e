// Adding a command is one row here plus its handler beside the module that owns it.
#include "app/commands.hpp"

#include "app/clipboard_commands.hpp"
#include "app/quit.hpp"
#include "app/smoke_commands.hpp"
#include "audit/audit_label.hpp"
#include "settings/options_commands.hpp"

namespace ot::app {

namespace {

using ipc::Runs;

const ipc::Command kCommands[] = {
    {"audit_label", Runs::Main, "audit", audit::audit_label},
    {"clipboard_read", Runs::Main, "clipboard", clipboard_read},
    {"clipboard_write", Runs::Main, "clipboard", clipboard_write},
    {"open_url", Runs::Main, "clipboard", open_url},
    {"options_get", Runs::Main, "options", settings::options_get},
    {"options_set", Runs::Main, "options", settings::options_set},
    {"quit_app", Runs::Main, "quit", quit_app},
    {"smoke_drop", Runs::Main, "self-test", smoke_drop},
    {"smoke_report", Runs::Main, "self-test", smoke_report},
};

}  // namespace

std::span<const ipc::Command> command_table() {
  return kCommands;
}

}  // namespace ot::app
