// Where the application keeps its state: the data folder, the control API's folder, the
// temporary folder, and the backup copy kept of a state file that couldn't be used.
// Any thread (the environment is fixed after start). These only name folders; every writer
// creates the folders it needs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ot::core {

// OT_DATA_DIR when set (as given, not made absolute); in self-test runs ot-smoke-<pid> in the
// temporary folder; else $XDG_DATA_HOME (or <home>/.local/share) + /com.vantrel.ombrelterminal.
std::filesystem::path data_dir();

// OT_API_DIR when set, else data_dir().
std::filesystem::path api_dir();

// True when OT_DATA_DIR or OT_API_DIR is set: tests and isolated runs pick their own locations.
bool is_isolated_run();

// TMPDIR when set, else /tmp.
std::filesystem::path temp_dir();

// Keeps "<file name>.<ms>.bak" beside a state file whose contents couldn't be used and says so
// on standard error. Answers the copy's path, or none when there is no file name (nothing
// printed) or the copy failed (the failure printed).
std::optional<std::filesystem::path> keep_bad_copy(const std::filesystem::path& path,
                                                   std::string_view why);

// keep_bad_copy, unless a copy an earlier start kept beside the file holds exactly its bytes
// (compared whole up to max_compared bytes; a larger file gets a copy each time): that copy is
// then the one kept, and the same line names it. A file nothing may write yet (the terms
// pending) stays as it is, and every start would otherwise keep one more copy of it.
std::optional<std::filesystem::path> keep_bad_copy_once(const std::filesystem::path& path,
                                                        std::string_view why,
                                                        std::size_t max_compared);

// A path as shown in messages: its bytes, with what isn't UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace ot::core
