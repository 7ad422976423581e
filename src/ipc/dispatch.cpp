// Exact-name lookup and the three places a command may run. The dispatcher keeps no state and
// takes no lock; commands guard what they share.
#include "ipc/dispatch.hpp"

#include <memory>

#include "core/pools.hpp"

namespace ot::ipc {

namespace {

void settle(const shell::Request& request, std::expected<nlohmann::json, std::string> result) {
  if (result) {
    request.reply->ok(std::move(*result));
  } else {
    request.reply->error(std::move(result.error()));
  }
}

std::expected<nlohmann::json, std::string> call(const Command& command, shell::App& app,
                                                const shell::Request& request) {
  Args args(std::string(command.name), request);
  try {
    return command.handler(Call{app, request, args});
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

const Command* find_command(std::span<const Command> table, std::string_view name) {
  for (const Command& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool runs_aside(std::span<const Command> table, std::string_view name) {
  const Command* command = find_command(table, name);
  return command && command->runs != Runs::Main;
}

bool invoke_handler(std::span<const Command> table, shell::App& app, shell::Request& request) {
  const Command* command = find_command(table, request.name);
  if (!command) return false;
  if (command->runs == Runs::Main) {
    settle(request, call(*command, app, request));
    return true;
  }
  // Taken rather than copied: its arguments can be megabytes (a terminal's saved contents).
  auto owned = std::make_shared<shell::Request>(std::move(request));
  // A pool command's one blocking job runs on the task's own thread: the task could only wait for
  // it, and handing it to another thread cost two more wake-ups for each of the page's
  // 1.5-second questions about the terminals in view.
  core::worker_pool().submit(
      [command, &app, owned] { settle(*owned, call(*command, app, *owned)); });
  return true;
}

}  // namespace ot::ipc
