// Replacing the application's folder with the one inside a signed update package, and starting
// the new image in place of the running one. Blocking; any thread but the main thread for the
// install, the main thread's last act for the relaunch. Callers: src/updates, ot-update-probe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::platform {

// The running executable's absolute path and the arguments the process started with, saved
// once at start (later the file may be gone: an install swaps its folder away).
void remember_start(int argc, char** argv);
std::optional<std::filesystem::path> started_executable();

// Whether the executable's file system is mounted read-only.
bool executable_on_read_only_mount(const std::filesystem::path& executable);

// Whether this process may add and remove entries in the folder (false when it is missing).
bool folder_writable(const std::filesystem::path& folder);

// Installs a gzip-compressed tar whose one top-level folder is named as app_dir's last part:
// extracted into a fresh sibling of app_dir (no "..", absolute or link-crossing entries, modes
// kept, owners not), program (a path inside the folder) checked to be an executable file,
// flushed to disk, then swapped with app_dir in one step (two renames where the file system
// can't exchange). The old tree and any failed staging folder are removed; on failure app_dir
// is as it was.
std::expected<void, std::string> install_app_archive(std::string_view archive,
                                                     const std::filesystem::path& app_dir,
                                                     const std::filesystem::path& program);

// The relaunch mark: set by the restart after an install, read by main once the loop ended.
void request_relaunch();
bool relaunch_requested();

// Replaces the process image with the saved executable and arguments; answers only on failure,
// with the reason.
std::string relaunch_started_executable();

}  // namespace ot::platform
