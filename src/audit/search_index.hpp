// The Audit log's search index: one trigram full-text table per kind of record, kept by triggers
// on the searched columns, so a search word finds its rows without reading every row of a month.
// Older files get it at open, built once; a large one is built on a thread of its own in short
// turns of the store's lock while the panel searches the old way. Any thread; the caller holds
// the store's lock unless a function takes the guarded connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "audit/audit_state.hpp"
#include "core/sqlite.hpp"

namespace ot::audit {

// The file's user_version once the index is whole; lower means it is missing or being built.
inline constexpr std::int64_t kSearchIndexVersion = 1;

// A file with at most this many rows left to index builds it at open (a few tenths of a second
// here); more go to the background.
inline constexpr std::int64_t kSearchIndexInlineRows = 15'000;

// The fewest characters a word needs for the index: trigrams can't answer shorter ones.
inline constexpr std::size_t kSearchIndexMinChars = 3;

// Creates the index tables and their triggers when missing and notes which rows are still to be
// indexed. Answers how many rows are left (0 once the index is whole). Idempotent.
std::expected<std::int64_t, std::string> prepare_search_index(core::SqliteDb& db);

// Indexes up to `rows` more of the rows left, in one transaction; at the end the file is marked
// whole. Answers how many rows are still left.
std::expected<std::int64_t, std::string> build_search_index_step(core::SqliteDb& db,
                                                                 std::int64_t rows);

// True when the file's index is whole, so searches may use it.
bool search_index_ready(core::SqliteDb& db);

// Builds what is left to the end, a turn of the lock at a time, counting into progress. A
// failure is reported on standard error once; searches then go on without the index.
void build_search_index(core::Guarded<core::SqliteDb>& connection, SearchIndexProgress& progress);

// The same on a thread of its own that holds its own references.
void start_search_index_build(std::shared_ptr<core::Guarded<core::SqliteDb>> connection,
                              std::shared_ptr<SearchIndexProgress> progress);

// The full-text phrase that finds word as a substring, ASCII letters in either case as LIKE
// does: the index holds the text with ASCII letters lowered. Phrases join with " AND ". Empty
// when the index can't answer the word (fewer than three characters, or not UTF-8).
std::string search_index_query(std::string_view word);

}  // namespace ot::audit
