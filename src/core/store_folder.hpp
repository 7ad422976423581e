// A folder of small private files that one store writes under names of its own (the saved
// terminal contents): opening it without following links, atomic exclusive writes, bounded
// reads of regular files only, listing and removal. Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_io.hpp"

namespace ot::core {

struct StoreFolderError {
  bool not_plain = false;  // a file, a link or anything but a folder is in the folder's place
  std::string text;        // the system's description of a failed create or permission change
};

// The folder, examined without following a link: an existing folder is set to 0700 when its
// permission bits differ; a missing one is made with its ancestors (0700).
std::expected<UniqueFd, StoreFolderError> open_store_folder(const std::filesystem::path& folder);

// Writes data as `name` in the open folder through `tmp_name`, created exclusively with mode
// 0600, written whole, flushed to disk and renamed over `name`. On any failure the temporary
// file is removed; the error is the system's description.
std::expected<void, std::string> store_file_at(const UniqueFd& folder, const std::string& tmp_name,
                                               const std::string& name, std::string_view data);

// The whole of path when it is a regular file itself (a link is not followed) of at most
// max_bytes; none for anything else, and when it can't be read.
std::optional<std::string> read_plain_file(const std::filesystem::path& path,
                                           std::size_t max_bytes);

// The names in folder (a link in its place is not followed); none when it can't be listed.
std::optional<std::vector<std::string>> list_folder(const std::filesystem::path& folder);

// Removes the entry `name` of folder unless it is a folder; a link is removed, never followed.
// Errors are ignored.
void remove_entry(const std::filesystem::path& folder, const std::string& name);

// This process's id, as temporary file names carry it.
long process_id();

// The file's modification time in milliseconds since 1970; none when it can't be read.
std::optional<std::int64_t> modified_ms(const std::filesystem::path& path);

}  // namespace ot::core
