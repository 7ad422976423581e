// Reading agents.json at start and writing it after every change of the policy. Reading: main
// thread, once, from the publication. Writing: any thread; writers take turns per file, each
// copying the policy inside its turn so an older copy never lands after a newer one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "api/agent_settings.hpp"
#include "api/api_state.hpp"

namespace ot::api {

struct PolicyRead {
  Settings policy;  // the defaults when the file is absent or unusable
  // Where the policy may be written this run; none when an unusable file couldn't be kept aside.
  std::optional<std::filesystem::path> path;
};

// Reads path. A file that exists but can't be read or used is kept as "<name>.<ms>.bak" (said
// on standard error) before anything replaces it; without that copy it is not written this run.
PolicyRead load_agents_json(const std::filesystem::path& path);

// Writes the current policy to the state's agents file: a new 0600 temporary file renamed over
// it. A failure prints one line on standard error and answers the sentence naming the file and
// the reason; the policy in memory is unchanged either way.
std::expected<void, std::string> write_agents_json(const ApiState& state);

}  // namespace ot::api
