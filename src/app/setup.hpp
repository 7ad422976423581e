// The set-up hook: opens the stores in their fixed order and then the first windows. Runs once,
// on the main thread, when the event loop starts and before any window exists.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/shell.hpp"

namespace ot::app {

// A self-test run without a data folder of its own keeps no state files at all.
bool smoke_without_data_dir();

// Path of a state file: the override variable when set, none in a self-test run without a data
// folder, else the name in the data folder.
std::optional<std::filesystem::path> state_file_path(const char* override_variable,
                                                     const char* file_name);

void setup(shell::App& app);

}  // namespace ot::app
