// The stored JSON state files: whole-file writes that replace the target atomically, and reads
// that tell a missing file from an unreadable one. Any thread; writers of the same path take
// turns through a process-wide lock per path. Callers: the modules that own a state file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::core {

// Writes value pretty-printed (two-space indent, trailing line break) to json_tmp_path(path),
// created with mode (set exactly, whatever the umask; default: 0666 less the umask), flushed to
// disk, and renamed over path.
// The parent folder is created (0700) when missing. Answers the sentence naming the failure.
// nlohmann::json writes keys in ascending byte order; ordered_json keeps insertion order.
std::expected<void, std::string> write_json_file(const std::filesystem::path& path,
                                                 const nlohmann::json& value,
                                                 std::optional<unsigned> mode);
std::expected<void, std::string> write_json_file(const std::filesystem::path& path,
                                                 const nlohmann::ordered_json& value,
                                                 std::optional<unsigned> mode);

// The same whole-file replacement for text rendered by the caller, written exactly as given (no
// line break added): for files whose owners fix their own layout.
std::expected<void, std::string> write_text_file(const std::filesystem::path& path,
                                                 std::string_view text,
                                                 std::optional<unsigned> mode);

// The serialised writer of one path: render runs inside the path's turn, after every earlier
// writer of that path has finished, and its text (none: nothing is written) replaces the file
// as write_text_file does. Owners copy their state inside render, so two writers never
// interleave and an older copy never lands after a newer one.
std::expected<void, std::string> write_text_file_in_turn(
    const std::filesystem::path& path, const std::function<std::optional<std::string>()>& render,
    std::optional<unsigned> mode);

// The temporary file a write goes through: the extension replaced by "json.tmp"
// (settings.json -> settings.json.tmp, history -> history.json.tmp).
std::filesystem::path json_tmp_path(const std::filesystem::path& path);

// Why a state file gave no text. Callers that don't care which kind only show the text.
struct ReadError {
  enum class Kind {
    Unreadable,  // no permission, a folder, FIFO or device in its place, an I/O error
    TooLarge,    // more than the caller's bound
    NotText,     // bytes that are not UTF-8
  };
  Kind kind;
  std::string text;  // "not a regular file", "larger than 1 MiB", the system's description
};

// The one reader of every state file: the whole file as UTF-8 text; none when it does not exist.
// Only a regular file (links followed) is read, opened without waiting, and never more than
// max_bytes of it, so a FIFO, /dev/zero or a runaway file in its place costs neither a hang nor
// unbounded memory. Each owner picks a bound well above its largest legitimate file.
std::expected<std::optional<std::string>, ReadError> read_text_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// Parses JSON text; on failure answers the reader's description of the error. Nesting deeper
// than 128 levels is refused, so no later recursive walk of the value can run out of stack.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

}  // namespace ot::core
