// Making a sandbox's scratch folder content relative to an open folder, never through a link:
// sandboxed code can write in its scratch folder, so anything there may have been swapped for a
// link between two starts. Any thread; called by prepare_sandbox.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/file_io.hpp"

namespace ot::sandbox {

// Opens the folder `name` inside `folder`, making it (0755) when it is missing and replacing a
// link or a non-folder in its place. Up to four tries against a place that keeps changing; then
// "<name> keeps changing". Other failures give the system's sentence.
std::expected<core::UniqueFd, std::string> mkdir_at_nofollow(int folder, std::string_view name);

// Replaces `name` inside `folder` by a new file (0644) holding bytes: removed first, then made
// with exclusive creation, so a link planted there is removed, never followed.
std::expected<void, std::string> write_new_file_at(int folder, std::string_view name,
                                                   std::string_view bytes);

// Opens a folder for use as the base of the two calls above.
std::expected<core::UniqueFd, std::string> open_folder(const std::string& path);

}  // namespace ot::sandbox
