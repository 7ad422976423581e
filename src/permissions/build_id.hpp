// The build id: what tells one build of the program from the next, so the start-up check knows
// when macOS may ask for Local Network access again. Any thread. Callers: the permissions
// commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ot::permissions {

// "<size>-<modification time in whole seconds since 1970>" of the executable file, both in
// decimal; "unknown" when there is no path or its metadata can't be read.
std::string build_id(const std::optional<std::filesystem::path>& executable);

}  // namespace ot::permissions
