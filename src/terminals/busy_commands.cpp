// The busy questions and terminal info. They run as tasks whose whole work is one job on the
// blocking pool; the registry lock is held only to find terminals, never while /proc is read.
#include <limits>

#include "ipc/state.hpp"
#include "platform/proc_facts.hpp"
#include "terminals/pty_commands.hpp"
#include "terminals/terminal_hooks.hpp"

namespace ot::terminals {
namespace {

using nlohmann::json;

// A list of unsigned 32-bit integers, with the same reasons as the other argument kinds.
std::expected<std::vector<std::uint32_t>, std::string> u32_list(const ipc::Args& args,
                                                                std::string_view key) {
  auto value = args.value(key);
  if (!value) return std::unexpected(value.error());
  auto wrong = [&](const json& found, std::string_view expected) {
    return std::unexpected(args.invalid(
        key, "invalid type: " + ipc::describe_json(found) + ", expected " + std::string(expected)));
  };
  if (!value->is_array()) return wrong(*value, "a sequence");
  std::vector<std::uint32_t> ids;
  for (const json& item : *value) {
    const bool non_negative =
        item.is_number_unsigned() || (item.is_number_integer() && item.get<std::int64_t>() >= 0);
    if (non_negative && item.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      ids.push_back(static_cast<std::uint32_t>(item.get<std::uint64_t>()));
      continue;
    }
    if (item.is_number_integer()) {
      return std::unexpected(
          args.invalid(key, "invalid value: integer `" + item.dump() + "`, expected u32"));
    }
    return wrong(item, "u32");
  }
  return ids;
}

}  // namespace

std::expected<json, std::string> pty_busy_command(const ipc::Call& call) {
  auto ptys = ipc::state<Ptys>(call, "state");
  if (!ptys) return std::unexpected(ptys.error());
  auto ids = u32_list(call.args, "ids");
  if (!ids) return std::unexpected(ids.error());
  return ptys_busy(**ptys, call.request.window_label, *ids);
}

std::expected<json, std::string> pty_busy_all_command(const ipc::Call& call) {
  auto ptys = ipc::state<Ptys>(call, "state");
  if (!ptys) return std::unexpected(ptys.error());
  return ptys_busy(**ptys, std::nullopt, std::nullopt);
}

std::expected<json, std::string> pty_info_command(const ipc::Call& call) {
  auto ptys = ipc::state<Ptys>(call, "state");
  if (!ptys) return std::unexpected(ptys.error());
  auto id = call.args.unsigned_int("id", std::numeric_limits<std::uint32_t>::max());
  if (!id) return std::unexpected(id.error());
  const auto pid =
      (*ptys)->inspection_pid(call.request.window_label, static_cast<std::uint32_t>(*id));
  if (!pid) return nullptr;
  const auto name = process_name(*pid);
  const auto folder = platform::process_cwd(*pid);
  // A run noted here can be matched to its conversation when the terminal closes, even when
  // the shell's own record of the command never arrives.
  if (name == "claude" && folder) {
    if (auto log = call.app.state().get<TerminalLog>()) {
      log->claude_seen(static_cast<std::uint32_t>(*id), *folder,
                       [pid = *pid] { return platform::process_arguments(pid); });
    }
  }
  return json{{"process", name ? json(*name) : json(nullptr)},
              {"cwd", folder ? json(*folder) : json(nullptr)}};
}

}  // namespace ot::terminals
