/*
 * Checks the arguments, reads the profile into rules, plans the mounts from them and starts the
 * program, with each step's failure ending in one report line and the same exit code.
 */
#include "sandbox/sandbox_exec.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/report.hpp"
#include "platform/walls.hpp"
#include "sandbox/mount_plan.hpp"
#include "sandbox/profile_reader.hpp"

namespace ot::sandbox {
namespace {

// Not 126 or 127, which shells use for a program they couldn't run inside.
constexpr int kRefused = 71;

int refuse(std::string_view why) {
  core::report_line(fmt::format("ombrel-terminal: sandbox: {}", why));
  return kRefused;
}

}  // namespace

int sandbox_exec(std::span<const std::string> args) {
  if (args.size() < 3 || args[0] != "-p") {
    return refuse("usage: --sandbox-exec -p <profile> <program> [arguments]");
  }
  auto rules = read_profile(args[1]);
  if (!rules) return refuse(rules.error());
  auto plan = plan_mounts(*rules, platform::host_facts());
  if (!plan) return refuse(plan.error());
  // A successful start replaces this process, so a returned value is a reason for failure. The
  // program is args[2], followed by its own arguments.
  return refuse(platform::exec_walled(*plan, {args.begin() + 2, args.end()}));
}

}  // namespace ot::sandbox
