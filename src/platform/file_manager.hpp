// Showing a file in the desktop's file manager, selected in its folder. Main thread (the answer
// of the file manager arrives on the main loop); never waits for the file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ot::platform {

// Asks the file manager to show target (org.freedesktop.FileManager1.ShowItems on the session
// bus); when that can't be done, opens the folder holding target (target itself when it is a
// folder) with the desktop's default handler. Fails only when neither could be started.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& target);

}  // namespace ot::platform
