/*
 * Loads the Agent Access policy at start and saves it after changes. Loading always produces a
 * policy, the defaults if need be, along with the path that later saves may use. That path is
 * missing only when a bad file couldn't be copied aside, and saving then refuses, so the original
 * stays untouched.
 */
#include "api/agents_file.hpp"

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/json_file.hpp"
#include "core/report.hpp"

namespace ot::api {
namespace {

constexpr unsigned kAgentsFileMode = 0600;

// Only bytes that JSON counts as white space: an empty file holds nothing worth a copy.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

PolicyRead unusable(const std::filesystem::path& path, std::string_view why) {
  if (core::keep_bad_copy(path, why)) return {Settings{}, path};
  return {Settings{}, std::nullopt};
}

}  // namespace

PolicyRead load_agents_json(const std::filesystem::path& path) {
  auto text = core::read_text_file(path, kMaxAgentsFileBytes);
  if (!text) return unusable(path, text.error().text);
  // An absent file and one holding only white space both give the defaults and stay writable, with
  // no copy kept.
  if (!*text || blank(**text)) return {Settings{}, path};
  if (auto settings = read_agent_settings(*text)) return {std::move(*settings), path};
  return unusable(path, "not a valid Agent Access policy");
}

std::expected<void, std::string> write_agents_json(const ApiState& state) {
  const auto& path = state.agents_file();
  if (!path) {
    return std::unexpected(fmt::format(
        "{} couldn't be read and no copy of it could be kept, so it is left as it is until "
        "Ombrel Terminal starts again",
        core::display_path(state.socket_path().parent_path() / kAgentsFileName)));
  }
  // The policy is rendered by the callback, not beforehand, so that it is current when this
  // writer's turn comes.
  auto written = core::write_text_file_in_turn(
      *path,
      [&state]() -> std::optional<std::string> { return render_agent_settings(state.policy()); },
      kAgentsFileMode);
  if (written) return {};
  std::string sentence =
      fmt::format("Couldn't save {}: {}", core::display_path(*path), written.error());
  core::report_line(fmt::format("agent access: {}", sentence));
  return std::unexpected(std::move(sentence));
}

}  // namespace ot::api
