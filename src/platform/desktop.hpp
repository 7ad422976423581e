// Handing a link to the desktop: the person's default application for it opens it. Main
// thread (GIO's default-handler lookup); never waits for the application.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ot::platform {

// Opens uri with the desktop's default handler; a failure is ignored, as the caller's
// contract says nothing about it.
void open_with_default_handler(const std::string& uri);

// Opens a folder (an absolute path) with the desktop's default handler, without waiting for it.
// Answers why the handler couldn't be started.
std::expected<void, std::string> open_folder_with_default_handler(
    const std::filesystem::path& folder);

}  // namespace ot::platform
