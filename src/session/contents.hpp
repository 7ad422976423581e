// `Contents`: saved terminal contents, one file <id>.json per terminal in the contents folder,
// and the windows that still owe an answer to the quit-time flush. The file functions run on
// the blocking pool (saves and loads) or the main thread (deletes, sweeps); the pending set is
// guarded by its own mutex, with a condition variable for the quit thread waiting on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ot::settings {
class Settings;
}

namespace ot::session {

// The most text a terminal's saved contents may hold (UTF-8 bytes).
inline constexpr std::size_t kMaxContentsBytes = 32u << 20;
// The largest file that may hold it: every byte escaped as \u00XX is six, plus room for the rest.
inline constexpr std::size_t kMaxContentsFileBytes = 6 * kMaxContentsBytes + 4096;
// contents_delete handles at most this many ids of one call.
inline constexpr std::size_t kMaxDeleteIds = 500;
// How long the quit waits for the windows' answers to the flush.
inline constexpr std::chrono::milliseconds kFlushWait{2500};

// One saved terminal: the file's object and contents_load's answer.
struct Saved {
  std::uint32_t v = 1;
  std::int64_t saved_at = 0;  // ms since 1970
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string data;  // the serialised terminal, escape sequences included
};

class Contents {
 public:
  explicit Contents(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Contents(const Contents&) = delete;
  Contents& operator=(const Contents&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // The quit-time flush: the pending set becomes labels; each window's answer removes its
  // label; wait_flushed returns true once the set is empty, false (emptying it) at the deadline.
  void begin_flush(const std::vector<std::string>& labels);
  void flushed(const std::string& label);
  bool wait_flushed(std::chrono::steady_clock::time_point deadline);

 private:
  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<std::string> pending_;
};

// restore_contents_on: true without an options store, without the key, and for any value but
// the boolean false.
bool restore_contents_on(const settings::Settings* settings);

// 8 to 64 ASCII letters, digits and "-".
bool is_content_id(std::string_view id);

// valid_content_id: <folder>/<id>.json, or none when the id fails the rule.
std::optional<std::filesystem::path> valid_content_id(const std::filesystem::path& folder,
                                                      std::string_view id);

// Names the store writes: <id>.json with a valid id, and its temporary files .<id>.<pid>.<n>.tmp.
bool is_contents_file_name(std::string_view name);
bool is_contents_temp_name(std::string_view name);

// Deletes <id>.json when the id is valid; errors ignored.
void contents_remove(const std::filesystem::path& folder, std::string_view id);

// Deletes every file the store wrote (saved contents and temporary files) and nothing else;
// an unreadable folder and failed deletions are ignored.
void contents_sweep(const std::filesystem::path& folder);

// The start-up clean-up's deletion: every temporary file and every saved file whose id is not
// in kept.
void contents_sweep_unkept(const std::filesystem::path& folder, const std::set<std::string>& kept);

// Adds every valid contents id found as the text value of a key "cid" anywhere in value.
void tree_cids(const nlohmann::json& value, std::set<std::string>& out);

// Stores one terminal (the file work of contents_save once the id is valid and the size
// allowed): the folder checked or made private, then an exclusive 0600 temporary file written,
// flushed and renamed over <id>.json. Answers the page's error text on failure.
std::expected<void, std::string> contents_write(const std::filesystem::path& folder,
                                                std::string_view id, const Saved& saved);

// contents_load's file work: the saved record, or none for any problem (no such regular file,
// too large, not exactly one object of the right shape, a key given twice).
std::optional<Saved> contents_read(const std::filesystem::path& folder, std::string_view id);

// The record as a file's text (compact, keys in order v, saved_at, cols, rows, data).
std::string render_saved(const Saved& saved);
nlohmann::ordered_json saved_json(const Saved& saved);
std::optional<Saved> parse_saved(std::string_view text);

}  // namespace ot::session
