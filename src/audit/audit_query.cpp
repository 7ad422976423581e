// Every statement here is fixed text chosen from the tables below; the page's values reach the
// database only as bound parameters, so no filter can change what a statement does.
#include "audit/audit_query.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "audit/audit_store.hpp"
#include "audit/search_index.hpp"
#include "cmdlog/cmdlog_query.hpp"
#include "cmdlog/command_text.hpp"
#include "core/utf8.hpp"
#include "ipc/args.hpp"

namespace ot::audit {
namespace {

using json = nlohmann::json;
using Text = std::optional<std::string> AuditFilter::*;

struct Equality {
  std::string_view column;
  Text value;
};

struct Action {
  std::string_view word;
  std::string_view condition;
};

// One kind of record: the table under its alias, the order and range column, the columns a
// search word may match, the equality filters it honours and the columns of a page row.
struct KindSpec {
  std::string_view from;
  // The table alone: the join adds one row to nothing (it is on the process row's id) and is
  // needed only when a search word reaches the process's command line.
  std::string_view table;
  std::string_view time_column;
  std::string_view id_column;
  std::span<const std::string_view> text_columns;
  // The kind's full-text index, which holds the text columns above but the process's command
  // line; the column naming that process row when the search reaches its command line.
  std::string_view search_index;
  std::string_view process_column;
  std::span<const Equality> equalities;
  std::span<const Action> actions;
  std::string_view columns;
  std::span<const std::string_view> keys;
};

constexpr std::string_view kConnectionText[] = {"c.process",   "c.host",
                                                "c.remote_ip", "CAST(c.remote_port AS TEXT)",
                                                "c.local_ip",  "CAST(c.local_port AS TEXT)",
                                                "c.session",   "c.terminal",
                                                "c.state",     "c.proto",
                                                "c.direction", "CAST(c.pid AS TEXT)",
                                                "p.cmdline"};
constexpr std::string_view kProcessText[] = {
    "p.name",    "p.exe",      "p.cmdline",           "p.cwd",
    "p.session", "p.terminal", "CAST(p.pid AS TEXT)", "CAST(p.ppid AS TEXT)"};
constexpr std::string_view kFileText[] = {
    "f.path",     "f.path2",     "f.process",           "f.exe",    "f.kind", "f.session",
    "f.terminal", "f.sensitive", "CAST(f.pid AS TEXT)", "p.cmdline"};
constexpr std::string_view kSecurityText[] = {"s.summary",  "s.event",  "s.category",
                                              "s.process",  "s.exe",    "s.session",
                                              "s.terminal", "s.detail", "CAST(s.pid AS TEXT)"};

constexpr Equality kConnectionEquals[] = {{"c.session", &AuditFilter::session},
                                          {"c.terminal", &AuditFilter::terminal},
                                          {"c.proto", &AuditFilter::protocol},
                                          {"c.direction", &AuditFilter::direction}};
constexpr Equality kProcessEquals[] = {{"p.session", &AuditFilter::session},
                                       {"p.terminal", &AuditFilter::terminal}};
constexpr Equality kFileEquals[] = {{"f.session", &AuditFilter::session},
                                    {"f.terminal", &AuditFilter::terminal}};
constexpr Equality kSecurityEquals[] = {{"s.session", &AuditFilter::session},
                                        {"s.terminal", &AuditFilter::terminal},
                                        {"s.category", &AuditFilter::category}};

constexpr Action kFileActions[] = {{"reads", "f.kind = 'read'"},
                                   {"changes", "f.kind <> 'read'"},
                                   {"sensitive", "f.sensitive IS NOT NULL"}};
constexpr Action kSecurityActions[] = {{"high", "s.severity = 'high'"},
                                       {"medium", "s.severity IN ('high', 'medium')"}};

constexpr std::string_view kProcessKeys[] = {
    "id",        "first_seen",  "last_seen", "exited",     "session",  "terminal",
    "window",    "pty_id",      "sandbox",   "pid",        "ppid",     "started",
    "name",      "exe",         "cmdline",   "cwd",        "is_shell", "bytes_in",
    "bytes_out", "connections", "precise",   "exit_status"};
constexpr std::string_view kConnectionKeys[] = {
    "id",          "first_seen", "last_seen", "closed",      "session",   "terminal", "window",
    "pty_id",      "sandbox",    "pid",       "process",     "cmdline",   "proto",    "family",
    "local_ip",    "local_port", "remote_ip", "remote_port", "direction", "state",    "host",
    "host_source", "bytes_in",   "bytes_out", "precise"};
constexpr std::string_view kFileKeys[] = {"id",      "ts",      "session", "terminal", "window",
                                          "pty_id",  "sandbox", "pid",     "process",  "exe",
                                          "cmdline", "kind",    "path",    "path2",    "sensitive"};
constexpr std::string_view kSecurityKeys[] = {
    "id",  "ts",      "event",    "category", "severity", "summary", "pid",   "process",
    "exe", "session", "terminal", "window",   "pty_id",   "sandbox", "scope", "detail"};

constexpr KindSpec kConnections{
    "connections c LEFT JOIN processes p ON p.id = c.proc_id",
    "connections c",
    "c.first_seen",
    "c.id",
    kConnectionText,
    "connections_search",
    "c.proc_id",
    kConnectionEquals,
    {},
    "c.id, c.first_seen, c.last_seen, c.closed, c.session, c.terminal, c.window, c.pty_id, "
    "c.sandbox, c.pid, c.process, p.cmdline, c.proto, c.family, c.local_ip, c.local_port, "
    "c.remote_ip, c.remote_port, c.direction, c.state, c.host, c.host_source, c.bytes_in, "
    "c.bytes_out, c.precise",
    kConnectionKeys};
constexpr KindSpec kProcesses{
    "processes p",
    "processes p",
    "p.first_seen",
    "p.id",
    kProcessText,
    "processes_search",
    {},
    kProcessEquals,
    {},
    "p.id, p.first_seen, p.last_seen, p.exited, p.session, p.terminal, p.window, p.pty_id, "
    "p.sandbox, p.pid, p.ppid, p.started, p.name, p.exe, p.cmdline, p.cwd, p.is_shell, "
    "p.bytes_in, p.bytes_out, (SELECT COUNT(*) FROM connections x WHERE x.proc_id = p.id), "
    "p.precise, p.exit_status",
    kProcessKeys};
constexpr KindSpec kFiles{
    "files f LEFT JOIN processes p ON p.id = f.proc_id",
    "files f",
    "f.ts",
    "f.id",
    kFileText,
    "files_search",
    "f.proc_id",
    kFileEquals,
    kFileActions,
    "f.id, f.ts, f.session, f.terminal, f.window, f.pty_id, f.sandbox, f.pid, f.process, f.exe, "
    "p.cmdline, f.kind, f.path, f.path2, f.sensitive",
    kFileKeys};
constexpr KindSpec kSecurity{
    "security s",
    "security s",
    "s.ts",
    "s.id",
    kSecurityText,
    "security_search",
    {},
    kSecurityEquals,
    kSecurityActions,
    "s.id, s.ts, s.event, s.category, s.severity, s.summary, s.pid, s.process, s.exe, s.session, "
    "s.terminal, s.window, s.pty_id, s.sandbox, s.scope, s.detail",
    kSecurityKeys};

// The security row's `detail` column: stored as the text of a JSON object.
constexpr int kSecurityDetailColumn = 15;

// Each label's latest process, most recent first. Grouping every process row by its label reads
// the whole of processes_session_seen; stepping from label to label through it and taking each
// one's last entry costs two seeks a label.
constexpr std::string_view kSessions =
    "WITH RECURSIVE labels(session) AS (SELECT min(session) FROM processes WHERE session IS NOT "
    "NULL UNION ALL SELECT (SELECT min(session) FROM processes WHERE session > labels.session) "
    "FROM labels WHERE labels.session IS NOT NULL) SELECT session FROM labels WHERE session IS "
    "NOT NULL ORDER BY (SELECT max(first_seen) FROM processes WHERE session = labels.session) "
    "DESC LIMIT 100";

const KindSpec& spec_of(AuditKind kind) {
  switch (kind) {
    case AuditKind::Processes:
      return kProcesses;
    case AuditKind::Files:
      return kFiles;
    case AuditKind::Security:
      return kSecurity;
    case AuditKind::Connections:
      break;
  }
  return kConnections;
}

using Parameter = std::variant<std::string, std::int64_t>;

struct Where {
  std::string sql;  // empty, or "WHERE ..."
  std::vector<Parameter> parameters;
  bool searches = false;  // a condition reads the joined process row
  bool matches = false;   // a condition takes the rows a search index's full-text query names
  // With the index and no filter but the search: the whole search against an index table alone,
  // which holds one row for each record and nothing more (index_where "" otherwise), and its
  // parameters.
  std::string index_from;
  std::string index_where;
  std::vector<Parameter> index_parameters;
  // Set when the count is the rows both the trigram query above and this pairs query name.
  std::string index_pairs_match;
};

// Every word of a search, each once: a word typed twice, or again in another ASCII case (which
// LIKE and the index both ignore), asks nothing more of a row.
std::vector<std::string_view> distinct_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::unordered_set<std::string> seen;
  for (std::string_view word : cmdlog::split_words(text)) {
    std::string folded(word);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (seen.insert(std::move(folded)).second) words.push_back(word);
  }
  return words;
}

// Which of the file's search index tables are whole.
struct Indexed {
  bool trigrams = false;
  bool pairs = false;
};

// Words of three characters or more go to the trigram table in one full-text query; shorter ones
// to the pairs table in another. Without them (a file still being indexed), words are matched
// with LIKE on every row; when the search is all there is to count, against the trigram table's
// copy of each row's text: one text a row, not a column each, and no join.
// dense: the page is read newest first and keeps the rows the index names (they are most of
// them). Short words are then matched with LIKE on the rows read: a word of one common letter
// names nearly every row, and gathering those from the index costs more than the page.
// both: the rows a search of long and short words matches, counted from both indexes, as a JSON
// array of ids; they then stand for the two queries.
Where where_clause(const KindSpec& spec, const AuditFilter& filter, Indexed indexed, bool dense,
                   const std::string* both = nullptr) {
  std::vector<std::string> conditions;
  Where where;
  // A session is a small part of a month: beside it, the other filters and the search are
  // checked on its rows ("+" keeps their indexes out of the planner's choice, which without
  // statistics may take the index of a select that matches half the table).
  const bool by_session = filter.session && !filter.session->empty();
  const std::string_view beside = by_session ? "+" : "";
  if (filter.text) {
    const std::vector<std::string_view> words = distinct_words(*filter.text);
    std::string match;
    std::string short_match;
    // The pairs of the long words, which narrow what the pairs table names for the count; a few
    // narrow it as much as many, each of which is one more list for the table to merge.
    constexpr std::size_t kCountPairsMost = 6;
    std::vector<std::string> long_pairs;
    std::vector<Parameter> likes;
    bool index_answers_all = indexed.trigrams;
    // A dense page with a short word reads its rows newest first anyway: its long words are
    // checked on them too, which stops at the page, where gathering the trigram table's rows
    // to keep would read them all.
    const bool all_on_rows = dense && std::ranges::any_of(words, [](std::string_view word) {
                               return !short_word_query(word).empty();
                             });
    for (std::string_view word : words) {
      if (std::string phrase =
              indexed.trigrams && !all_on_rows ? search_index_query(word) : std::string();
          !phrase.empty()) {
        if (!match.empty()) match += " AND ";
        match += phrase;
        for (std::string& pair : word_pairs_queries(word)) {
          if (long_pairs.size() == kCountPairsMost) break;
          long_pairs.push_back(std::move(pair));
        }
        continue;
      }
      if (std::string phrase =
              indexed.pairs && !dense && !by_session ? short_word_query(word) : std::string();
          !phrase.empty()) {
        if (!short_match.empty()) short_match += " AND ";
        short_match += phrase;
        continue;
      }
      if (indexed.trigrams && core::is_utf8(word)) {
        likes.emplace_back(escape_like(word));
      } else {
        index_answers_all = false;
      }
      where.searches = true;
      // The word's pattern is bound once and named by its number in every column's test, so a
      // pasted text of many words stays far inside SQLite's limit on parameters.
      std::string group = "(";
      const std::size_t number = where.parameters.size() + 1;
      for (std::size_t i = 0; i < spec.text_columns.size(); ++i) {
        if (i) group += " OR ";
        group += fmt::format("{} LIKE ?{} ESCAPE '\\'", spec.text_columns[i], number);
      }
      where.parameters.emplace_back(escape_like(word));
      conditions.push_back(group + ")");
    }
    const std::string pairs = fmt::format("{}_pairs", spec.search_index);
    // Every word each index answers in one full-text query: the rows whose text holds them all.
    // With both, the trigram rows are kept when the pairs named them too, so only the rows
    // matching every word are looked up (two conditions would look up all of one side's).
    const std::string with_pairs =
        short_match.empty()
            ? std::string()
            : fmt::format(" AND +rowid IN (SELECT rowid FROM {} WHERE {} MATCH ?)", pairs, pairs);
    if (!match.empty() && !short_match.empty() && both != nullptr) {
      conditions.push_back(fmt::format("{} IN (SELECT value FROM json_each(?))", spec.id_column));
      where.parameters.emplace_back(*both);
      where.matches = true;
    } else if (!match.empty()) {
      conditions.push_back(fmt::format("{}{} IN (SELECT rowid FROM {} WHERE {} MATCH ?{})",
                                       by_session || dense ? "+" : "", spec.id_column,
                                       spec.search_index, spec.search_index, with_pairs));
      where.parameters.emplace_back(match);
      if (!short_match.empty()) where.parameters.emplace_back(short_match);
      where.matches = true;
    } else if (!short_match.empty()) {
      conditions.push_back(fmt::format("{} IN (SELECT rowid FROM {} WHERE {} MATCH ?)",
                                       spec.id_column, pairs, pairs));
      where.parameters.emplace_back(short_match);
      where.matches = true;
    }
    // The count: from the pairs table alone when it answers every word, else from the trigram
    // table with the rest.
    if (index_answers_all) {
      where.index_from = spec.search_index;
      std::vector<std::string> parts;
      if (!match.empty()) {
        parts.push_back(fmt::format("{} MATCH ?", spec.search_index));
        where.index_parameters.emplace_back(match);
      }
      if (!short_match.empty() && parts.empty() && likes.empty()) {
        where.index_from = pairs;
        parts.push_back(fmt::format("{} MATCH ?", pairs));
        where.index_parameters.emplace_back(short_match);
      } else if (!short_match.empty() && likes.empty()) {
        // The long words' pairs let the pairs table leave out most rows that can't match, in
        // its own merge, so the walk beside the trigram rows is short (a word of one common
        // letter names nearly every row). The trigram rows keep the count exact.
        where.index_pairs_match = short_match;
        for (const std::string& pair : long_pairs) where.index_pairs_match += " AND " + pair;
      } else if (!short_match.empty()) {
        // "+": FTS5 would otherwise run the trigram query once for each rowid the pairs named.
        parts.push_back(
            fmt::format("+rowid IN (SELECT rowid FROM {} WHERE {} MATCH ?)", pairs, pairs));
        where.index_parameters.emplace_back(short_match);
      }
      for (Parameter& like : likes) {
        parts.push_back("text LIKE ? ESCAPE '\\'");
        where.index_parameters.push_back(std::move(like));
      }
      for (std::size_t i = 0; i < parts.size(); ++i) {
        where.index_where += i ? " AND " + parts[i] : parts[i];
      }
    }
  }
  const std::size_t search_conditions = conditions.size();
  for (const Equality& equality : spec.equalities) {
    const auto& value = filter.*equality.value;
    if (!value || value->empty()) continue;
    const bool session = equality.value == &AuditFilter::session;
    conditions.push_back(fmt::format("{}{} = ?", session ? "" : beside, equality.column));
    where.parameters.emplace_back(*value);
  }
  if (filter.action) {
    for (const Action& action : spec.actions) {
      if (*filter.action == action.word) {
        conditions.push_back(fmt::format("{}{}", beside, action.condition));
      }
    }
  }
  if (filter.since) {
    conditions.push_back(fmt::format("{} >= ?", spec.time_column));
    where.parameters.emplace_back(*filter.since);
  }
  // Security events honour `until` as well: the panel never sends it, and a bound silently
  // ignored for one kind would surprise any other caller.
  if (filter.until) {
    conditions.push_back(fmt::format("{} <= ?", spec.time_column));
    where.parameters.emplace_back(*filter.until);
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    where.sql += i ? " AND " : "WHERE ";
    where.sql += conditions[i];
  }
  // Other filters are counted on the table, the search with them.
  if (conditions.size() != search_conditions) {
    where.index_where.clear();
    where.index_pairs_match.clear();
  }
  return where;
}

std::expected<core::SqliteStatement, std::string> prepared(core::SqliteDb& db,
                                                           const std::string& sql,
                                                           const std::vector<Parameter>& values) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    auto bound = std::holds_alternative<std::string>(values[i])
                     ? statement->bind_text(index, std::get<std::string>(values[i]))
                     : statement->bind_int64(index, std::get<std::int64_t>(values[i]));
    if (!bound) return std::unexpected(bound.error());
  }
  return std::move(*statement);
}

// A column's value by its storage class. Rows written by this program hold UTF-8; a file changed
// by hand may not, and the reply must still serialise.
json column_value(const core::SqliteStatement& s, int column) {
  switch (s.column_type(column)) {
    case core::SqliteType::Integer:
      return s.column_int64(column);
    case core::SqliteType::Real: {
      const double value = s.column_double(column);
      return std::isfinite(value) ? json(value) : json(nullptr);
    }
    case core::SqliteType::Text:
      return core::to_utf8_lossy(s.column_text(column).value_or(""));
    case core::SqliteType::Blob:
    case core::SqliteType::Null:
      break;
  }
  return nullptr;
}

json read_activity_row(const core::SqliteStatement& s, std::span<const std::string_view> keys) {
  json row = json::object();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    row[std::string(keys[i])] = column_value(s, static_cast<int>(i));
  }
  return row;
}

json read_file_row(const core::SqliteStatement& s) {
  return read_activity_row(s, kFileKeys);
}

json read_security_row(const core::SqliteStatement& s) {
  json row = read_activity_row(s, kSecurityKeys);
  if (s.column_type(kSecurityDetailColumn) == core::SqliteType::Text) {
    json parsed = json::parse(s.column_text(kSecurityDetailColumn).value_or(""), nullptr, false);
    row["detail"] = parsed.is_discarded() ? json(nullptr) : std::move(parsed);
  }
  return row;
}

json read_row(AuditKind kind, const core::SqliteStatement& s) {
  switch (kind) {
    case AuditKind::Files:
      return read_file_row(s);
    case AuditKind::Security:
      return read_security_row(s);
    case AuditKind::Processes:
      return read_activity_row(s, kProcessKeys);
    case AuditKind::Connections:
      break;
  }
  return read_activity_row(s, kConnectionKeys);
}

std::string mismatch(std::string_view key, const json& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} (filter.{})", ipc::describe_json(got), expected,
                     key);
}

std::expected<std::optional<std::string>, std::string> optional_text(const json& filter,
                                                                     std::string_view key) {
  auto it = filter.find(key);
  if (it == filter.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(mismatch(key, *it, "a string"));
  return it->get<std::string>();
}

std::expected<std::optional<std::int64_t>, std::string> optional_i64(const json& filter,
                                                                     std::string_view key) {
  auto it = filter.find(key);
  if (it == filter.end() || it->is_null()) return std::optional<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(
          fmt::format("invalid value: integer `{}`, expected i64 (filter.{})", n, key));
    }
    return static_cast<std::int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::unexpected(mismatch(key, *it, "i64"));
}

// Whether the matches are so many that the newest page of them lies among fewer rows than
// there are matches: then the table is read newest first rather than the matches fetched. The
// table's largest id stands for its size; ids are given in order and only retention makes gaps.
bool dense_matches(core::SqliteDb& db, const KindSpec& spec, std::int64_t matches,
                   std::int64_t wanted) {
  auto largest = db.prepare_cached(fmt::format("SELECT max(rowid) FROM {}", spec.table));
  if (!largest) return false;
  auto row = largest->step();
  if (!row || !*row) return false;
  const double rows = static_cast<double>(largest->column_int64(0));
  const double found = static_cast<double>(matches);
  return found * found > static_cast<double>(wanted) * rows;
}

}  // namespace

AuditKind audit_kind(std::string_view kind) {
  if (kind == "processes") return AuditKind::Processes;
  if (kind == "files") return AuditKind::Files;
  if (kind == "security") return AuditKind::Security;
  return AuditKind::Connections;
}

std::expected<AuditFilter, std::string> parse_audit_filter(const json& value) {
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct AuditFilter", ipc::describe_json(value)));
  }
  AuditFilter filter;
  if (auto kind = value.find("kind"); kind != value.end()) {
    if (!kind->is_string()) return std::unexpected(mismatch("kind", *kind, "a string"));
    filter.kind = kind->get<std::string>();
  }
  const std::pair<std::string_view, Text> texts[] = {
      {"text", &AuditFilter::text},           {"session", &AuditFilter::session},
      {"terminal", &AuditFilter::terminal},   {"protocol", &AuditFilter::protocol},
      {"direction", &AuditFilter::direction}, {"action", &AuditFilter::action},
      {"category", &AuditFilter::category}};
  for (const auto& [key, member] : texts) {
    auto text = optional_text(value, key);
    if (!text) return std::unexpected(text.error());
    filter.*member = std::move(*text);
  }
  const std::pair<std::string_view, std::optional<std::int64_t> AuditFilter::*> numbers[] = {
      {"since", &AuditFilter::since},
      {"until", &AuditFilter::until},
      {"limit", &AuditFilter::limit},
      {"offset", &AuditFilter::offset}};
  for (const auto& [key, member] : numbers) {
    auto number = optional_i64(value, key);
    if (!number) return std::unexpected(number.error());
    filter.*member = *number;
  }
  return filter;
}

// The command log's search escapes its words the same way.
std::string escape_like(std::string_view word) {
  return cmdlog::like_pattern(word);
}

// How many rows both queries name. Each gives its rowids in ascending order, so they are walked
// side by side: a short word of a common letter names most rows, and gathering those into a
// table to look the others up in costs ten times the walk.
std::expected<std::int64_t, std::string> count_both(core::SqliteDb& db, const Where& where,
                                                    std::vector<std::int64_t>& ids) {
  const std::string pairs = fmt::format("{}_pairs", where.index_from);
  auto a = prepared(db,
                    fmt::format("SELECT rowid FROM {} WHERE {} ORDER BY rowid", where.index_from,
                                where.index_where),
                    where.index_parameters);
  if (!a) return std::unexpected(a.error());
  auto b =
      prepared(db, fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ? ORDER BY rowid", pairs),
               {where.index_pairs_match});
  if (!b) return std::unexpected(b.error());
  ids.clear();
  auto in_a = a->step();
  auto in_b = b->step();
  while (in_a && in_b && *in_a && *in_b) {
    const std::int64_t ra = a->column_int64(0);
    const std::int64_t rb = b->column_int64(0);
    if (ra == rb) ids.push_back(ra);
    if (ra <= rb) in_a = a->step();
    if (rb <= ra) in_b = b->step();
  }
  if (!in_a) return std::unexpected(in_a.error());
  if (!in_b) return std::unexpected(in_b.error());
  return static_cast<std::int64_t>(ids.size());
}

std::expected<AuditPage, std::string> build_audit_query(core::SqliteDb& db,
                                                        const AuditFilter& filter) {
  const AuditKind kind = audit_kind(filter.kind);
  const KindSpec& spec = spec_of(kind);
  const Indexed indexed{trigram_index_ready(db), search_index_ready(db)};
  Where where = where_clause(spec, filter, indexed, false);

  AuditPage page;
  std::vector<std::int64_t> both_ids;
  bool counted_both = false;
  if (!where.index_pairs_match.empty()) {
    counted_both = true;
    auto both = count_both(db, where, both_ids);
    if (!both) return std::unexpected(both.error());
    page.total = *both;
  } else {
    // Counting through the join costs a lookup per row, on a month of records the most of a
    // refresh; the count is the same without it unless a search word reads the process row.
    // A search and nothing else is counted in the index alone, which holds a row for each
    // record and nothing more.
    auto count = !where.index_where.empty()
                     ? prepared(db,
                                fmt::format("SELECT COUNT(*) FROM {} WHERE {}", where.index_from,
                                            where.index_where),
                                where.index_parameters)
                     : prepared(db,
                                fmt::format("SELECT COUNT(*) FROM {} {}",
                                            where.searches ? spec.from : spec.table, where.sql),
                                where.parameters);
    if (!count) return std::unexpected(count.error());
    auto row = count->step();
    if (!row) return std::unexpected(row.error());
    if (*row) page.total = count->column_int64(0);
  }

  const std::int64_t limit =
      std::clamp<std::int64_t>(filter.limit.value_or(kDefaultPageRows), 1, kMaxPageRows);
  const std::int64_t offset = std::max<std::int64_t>(filter.offset.value_or(0), 0);
  // Nothing past the matches: no page to read.
  if (page.total <= offset) return page;
  // Reading the newest rows in order and keeping those the index named stops after the page;
  // fetching every match by its id and sorting them costs a lookup per match.
  if (where.matches && dense_matches(db, spec, page.total, limit + offset)) {
    where = where_clause(spec, filter, indexed, true);
  } else if (counted_both) {
    // Written out only here: a dense page, the most common case, never needs them.
    const std::string ids = json(both_ids).dump();
    where = where_clause(spec, filter, indexed, false, &ids);
  }
  where.parameters.emplace_back(limit);
  where.parameters.emplace_back(offset);
  auto select =
      prepared(db,
               fmt::format("SELECT {} FROM {} {} ORDER BY {} DESC, {} DESC LIMIT ? OFFSET ?",
                           spec.columns, spec.from, where.sql, spec.time_column, spec.id_column),
               where.parameters);
  if (!select) return std::unexpected(select.error());
  // The first step runs the statement; its failure is the query's. A later one only ends the page.
  for (bool first = true;; first = false) {
    auto row = select->step();
    if (!row) {
      if (first) return std::unexpected(row.error());
      break;
    }
    if (!*row) break;
    page.rows.push_back(read_row(kind, *select));
  }
  return page;
}

json audit_sessions(core::SqliteDb& db) {
  json sessions = json::array();
  auto select = db.prepare(kSessions);
  if (!select) return sessions;
  for (;;) {
    auto row = select->step();
    if (!row) return json::array();
    if (!*row) break;
    if (select->column_type(0) != core::SqliteType::Text) continue;
    sessions.push_back(core::to_utf8_lossy(select->column_text(0).value_or("")));
  }
  return sessions;
}

std::expected<json, std::string> run_audit_query(const Audit& audit, const AuditFilter& filter,
                                                 const std::function<bool()>& superseded) {
  // About a millisecond of a query's work between two looks.
  constexpr int kStepsBetweenLooks = 4000;
  const auto given_up = [&] { return superseded && superseded(); };
  const std::uint64_t rev = audit.revision()->load();
  std::expected<AuditPage, std::string> page;
  json sessions;
  {
    if (given_up()) return std::unexpected(std::string(kQuerySuperseded));
    auto db = audit.connection()->lock();
    if (given_up()) return std::unexpected(std::string(kQuerySuperseded));
    const auto run = [&] { page = build_audit_query(*db, filter); };
    if (superseded) {
      db->watch_steps(kStepsBetweenLooks, superseded, run);
    } else {
      run();
    }
    if (given_up()) return std::unexpected(std::string(kQuerySuperseded));
    if (!page) return std::unexpected(page.error());
    sessions = audit_sessions(*db);
  }
  json reply = json::object();
  reply["rev"] = rev;
  reply["total"] = page->total;
  reply["rows"] = std::move(page->rows);
  reply["sessions"] = std::move(sessions);
  return reply;
}

std::int64_t count_rows(core::SqliteDb& db, std::string_view table) {
  auto count = db.prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
  if (!count) return 0;
  auto row = count->step();
  return row && *row ? count->column_int64(0) : 0;
}

json audit_info_reply(const Audit& audit, std::int64_t now_ms,
                      const std::function<json()>& collector) {
  constexpr std::int64_t kDayMs = 86'400'000;
  json info = json::object();
  auto db = audit.connection()->lock();

  info["oldest"] = nullptr;
  if (auto oldest = db->prepare("SELECT MIN(first_seen) FROM processes")) {
    auto row = oldest->step();
    if (row && *row && oldest->column_type(0) == core::SqliteType::Integer) {
      info["oldest"] = oldest->column_int64(0);
    }
  }
  info["db"] = core::to_utf8_lossy(audit.path());
  info["tick_ms"] = kCollectorTickMs;
  info["burst_ms"] = kCollectorBurstMs;
  info["retention_days"] = kRetentionMs / kDayMs;
  {
    const NettopState nettop = *audit.nettop()->lock();
    info["nettop"] =
        nettop == NettopState::Unknown ? json(nullptr) : json(nettop == NettopState::Yes);
  }
  for (std::string_view table : {"processes", "connections", "files", "security"}) {
    info[std::string(table)] = count_rows(*db, table);
  }
  std::int64_t high = 0;
  if (auto count =
          db->prepare("SELECT COUNT(*) FROM security WHERE severity = 'high' AND ts > ?1")) {
    if (count->bind_int64(1, now_ms - kDayMs)) {
      auto row = count->step();
      if (row && *row) high = count->column_int64(0);
    }
  }
  info["security_high_24h"] = high;
  // Only while the search index is built in the background: how far it has come, for the footer.
  if (const SearchIndexProgress& index = *audit.search_index(); index.building) {
    info["search_index"] = {{"done", index.done.load()}, {"total", index.total.load()}};
  }
  info["collector"] = collector ? collector() : json(nullptr);
  return info;
}

}  // namespace ot::audit
