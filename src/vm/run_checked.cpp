#include "vm/run_checked.hpp"

#include "core/file_io.hpp"
#include "core/utf8.hpp"
#include "platform/child_process.hpp"

namespace ot::vm {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::expected<std::string, std::string> run_checked(const std::string& program,
                                                    const std::vector<std::string>& args) {
  auto run = platform::run_to_end(program, args);
  if (!run) return std::unexpected(program + ": " + core::describe_errno(run.error()));
  if (!run->end.exited() || run->end.exit_code() != 0) {
    return std::unexpected(program +
                           " failed: " + core::to_utf8_lossy(std::string(trim(run->err))));
  }
  return core::to_utf8_lossy(run->out);
}

}  // namespace ot::vm
