// Replacing the application's folder with the one inside a signed update package, and starting
// the new image in place of the running one. Blocking; any thread but the main thread for the
// install, the main thread's last act for the relaunch. Callers: src/updates, ot-update-probe.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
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

// What an unpacked copy must pass, given its folder, before it takes the application's place.
using StagedCheck = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Installs a gzip-compressed tar whose one top-level folder is named as app_dir's last part:
// extracted into a fresh sibling of app_dir (no "..", absolute or link-crossing entries, modes
// kept, owners not), program (a path inside the folder) checked to be an executable file, then
// check run on the unpacked folder, flushed to disk, then swapped with app_dir in one step (two
// renames where the file system can't exchange). The old tree stays beside app_dir as the kept
// copy until the relaunch settles it (relaunch_started_executable, drop_kept_copy); a failed
// staging folder is removed, and on failure app_dir is as it was.
std::expected<void, std::string> install_app_archive(std::string_view archive,
                                                     const std::filesystem::path& app_dir,
                                                     const std::filesystem::path& program,
                                                     const StagedCheck& check = nullptr);

// Removes the kept copy of this process's install, if any: for a new version that starts at the
// next launch, with no relaunch to watch.
void drop_kept_copy();

// The relaunch mark: set by the restart after an install, read by main once the loop ended.
void request_relaunch();
bool relaunch_requested();

// Replaces the process image with the saved executable and arguments; answers only on failure,
// with the reason. With a kept copy, a watch started first waits for the new image's word
// (confirm_started): given, it removes the kept copy; when the new image ends without it, the
// watch puts the kept copy back in place and starts the old version again with the same
// arguments.
std::string relaunch_started_executable();

// At start, before any thread or child: takes the watch's descriptor out of the environment, so
// no child inherits either.
void take_relaunch_watch();
// Tells the watch of the relaunch that brought this image, if any, that it has started.
void confirm_started();

}  // namespace ot::platform
