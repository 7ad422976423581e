// Adding a command is one row here plus its handler beside the module that owns it.
#include "app/commands.hpp"

#include "app/smoke_commands.hpp"

namespace ot::app {

namespace {

using ipc::Runs;

const ipc::Command kCommands[] = {
    {"smoke_drop", Runs::Main, "self-test", smoke_drop},
    {"smoke_report", Runs::Main, "self-test", smoke_report},
};

}  // namespace

std::span<const ipc::Command> command_table() {
  return kCommands;
}

}  // namespace ot::app
