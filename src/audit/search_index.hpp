// The Audit log's search index: for each kind of record, one trigram full-text table for words
// of three characters or more and one of character pairs for shorter ones, both kept by
// triggers on the searched columns, so a search word finds its rows without reading every row of
// a month. Older files get them at open, built once; a large one is built on a thread of its own
// in short turns of the store's lock while the panel searches the old way. Any thread; the caller
// holds the store's lock unless a function takes the guarded connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_state.hpp"
#include "core/sqlite.hpp"

namespace ot::audit {

// The file's user_version once the index is whole; lower means a part is missing or being built
// (1: the trigram tables are whole, the pairs tables not yet).
inline constexpr std::int64_t kSearchIndexVersion = 2;

// A file with at most this many rows left to index builds it at open (a few tenths of a second
// here); more go to the background.
inline constexpr std::int64_t kSearchIndexInlineRows = 15'000;

// The fewest characters a word needs for the trigram tables; shorter ones go to the pairs tables.
inline constexpr std::size_t kSearchIndexMinChars = 3;

// Makes the pairs tables' tokenizer known to the connection. Every connection to audit.db needs
// it before its first statement on the searched tables: their triggers write the pairs tables.
std::expected<void, std::string> register_search_tokenizer(core::SqliteDb& db);

// Creates the index tables and their triggers when missing and notes which rows are still to be
// indexed. Answers how many rows are left (0 once the index is whole). Idempotent.
std::expected<std::int64_t, std::string> prepare_search_index(core::SqliteDb& db);

// Indexes up to `rows` more of the rows left, in one transaction; at the end the file is marked
// whole. Answers how many rows are still left.
std::expected<std::int64_t, std::string> build_search_index_step(core::SqliteDb& db,
                                                                 std::int64_t rows);

// True when the file's index is whole, the pairs tables too.
bool search_index_ready(core::SqliteDb& db);

// True when the trigram tables are whole, so words of three characters or more may use them.
bool trigram_index_ready(core::SqliteDb& db);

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

// The same for the pairs tables: a word of one or two characters as one token. Empty for other
// words.
std::string short_word_query(std::string_view word);

// The pairs a word of three characters or more holds, each once, as tokens of the pairs tables:
// every row that holds the word holds them all. None for a shorter word or one that isn't UTF-8.
std::vector<std::string> word_pairs_queries(std::string_view word);

}  // namespace ot::audit
