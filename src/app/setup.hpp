// The set-up hook: opens every store in its fixed order, registers one shared object per module
// and then opens the first windows. Runs once, on the main thread, when the event loop starts
// and before any window exists.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "app/instance_claim.hpp"
#include "core/state_read.hpp"
#include "platform/shell.hpp"

namespace ot::app {

// What the set-up's steps hand on to later steps.
struct SetupValues {
  std::vector<core::SavedWindow> saved_windows;
  std::optional<std::int64_t> session_mtime_ms;
  bool session_read_cleanly = true;
  bool history_read_cleanly = true;
  bool terms_accepted = false;
};


// Path of a state file: the override variable when set, none in a self-test run without a data
// folder, else the name in the data folder.
std::optional<std::filesystem::path> state_file_path(const char* override_variable,
                                                     const char* file_name);

// Whether the ids that session.json and history.json reference are ids of this data folder's
// saved contents: not when an override variable moved either file while the data folder stayed
// the person's own.
bool references_data_folder();

// Steps 1 to 13: every store, registered with the application. Tests that bring their own
// windows call this alone.
SetupValues setup_stores(shell::App& app);

// Step 14: the saved windows (or one new one) once the terms are accepted; else one window for
// the terms while the saved ones wait.
void open_first_windows(shell::App& app, SetupValues values);

void setup(shell::App& app);

}  // namespace ot::app
