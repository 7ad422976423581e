// Finding and reading settings.json: once, at set-up, on the main thread, before the terms gate
// is computed. The file is never read again while the program runs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "settings/settings.hpp"

namespace ot::settings {

// The most of settings.json that is read; a larger file counts as unreadable. Eighteen options,
// the longest a 1024-byte shell path, make a file of well under 4 KiB; 1 MiB leaves room for any
// hand formatting while keeping a runaway file out of memory.
inline constexpr std::size_t kMaxSettingsFileBytes = 1u << 20;

// OT_SETTINGS_FILE when set (valid UTF-8, not empty); none in a self-test run without such an
// OT_DATA_DIR (options then live in memory only); else settings.json in the data folder.
std::optional<std::filesystem::path> settings_path();

// The store for path, with the valid pairs of the file (a missing file gives none). A file that
// is there but can't be used (not readable, not a regular file, too large, not UTF-8 text, not
// JSON, not an object) gives no options; a copy of it is kept beside it first (and reported on
// standard error), since the next write replaces it. A copy an earlier start kept of the same
// bytes serves again: one copy per version of the file, however many starts read it. When no copy
// can be kept, the file is left alone for this run and stores fail with a sentence saying so.
// Invalid pairs are dropped without a word.
std::shared_ptr<Settings> load_settings(const std::optional<std::filesystem::path>& path);

}  // namespace ot::settings
