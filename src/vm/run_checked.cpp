/*
 * Turns a finished host program into either its output or one line of failure text, passing both
 * through lossy UTF-8 conversion so callers get valid text.
 */
#include "vm/run_checked.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/runner_children.hpp"

namespace ot::vm {

namespace {

std::string_view trim(std::string_view text) {
  return core::trim_ascii_space(text);
}

}  // namespace

std::expected<std::string, std::string> run_checked(const std::string& program,
                                                    const std::vector<std::string>& args) {
  auto run = platform::run_collecting(program, args);
  if (!run) return std::unexpected(program + ": " + run.error());
  // A program that ended without exiting, as by a signal, counts as failed too.
  if (!run->end.exited() || run->end.exit_code() != 0) {
    return std::unexpected(program +
                           " failed: " + core::to_utf8_lossy(std::string(trim(run->error))));
  }
  return core::to_utf8_lossy(run->output);
}

}  // namespace ot::vm
