// The IPC dispatcher: one table row per command (name, where it runs, handler), looked up by
// exact name. The shell calls invoke_handler on the main thread for every page request that is
// not one of its own built-in commands.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/args.hpp"
#include "platform/shell.hpp"

namespace ot::ipc {

// main: at once on the main thread; task: on the worker pool; task_pool: on the worker pool as
// one blocking job, which holds its thread until it ends.
enum class Runs { Main, Task, TaskPool };

struct Call {
  shell::App& app;
  const shell::Request& request;
  const Args& args;
};

// The reply value, or the sentence the page shows.
using Handler = std::function<std::expected<nlohmann::json, std::string>(const Call&)>;

struct Command {
  std::string_view name;
  Runs runs;
  std::string_view owner;  // the module that owns the command, for the table's own test
  Handler handler;
};

// False when no row has that name (the shell then answers "Command <name> not found").
bool invoke_handler(std::span<const Command> table, shell::App& app, shell::Request& request);

const Command* find_command(std::span<const Command> table, std::string_view name);

// Whether a row of that name runs off the main thread.
bool runs_aside(std::span<const Command> table, std::string_view name);

}  // namespace ot::ipc
