#include "cmdlog/cmdlog_query.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "cmdlog/command_text.hpp"
#include "core/utf8.hpp"
#include "ipc/args.hpp"

namespace ot::cmdlog {
namespace {

// Fixed SQL text only: every value reaches the database as a bound parameter.
constexpr std::string_view kWordCondition =
    " AND (command LIKE ? ESCAPE '\\' OR cwd LIKE ? ESCAPE '\\' OR session LIKE ? ESCAPE '\\' OR "
    "terminal LIKE ? ESCAPE '\\' OR source LIKE ? ESCAPE '\\')";
constexpr std::size_t kColumnsPerWord = 5;
// A condition per word is the quickest to run but costs five parameters and a level of the
// expression tree, both limited in SQLite; words past this many travel as one JSON list of
// patterns in one parameter, where a row is kept when no word fails to match it (a null column
// matches nothing, as above).
constexpr std::size_t kWordConditions = 32;
// Those and the session, source, more-words and limit parameters stay within the 999 that every
// SQLite build accepts.
static_assert(kWordConditions * kColumnsPerWord + 4 <= 999);
constexpr std::string_view kMoreWordsCondition =
    " AND NOT EXISTS (SELECT 1 FROM json_each(?) AS w WHERE (commands.command LIKE w.value ESCAPE "
    "'\\' OR commands.cwd LIKE w.value ESCAPE '\\' OR commands.session LIKE w.value ESCAPE "
    "'\\' OR commands.terminal LIKE w.value ESCAPE '\\' OR commands.source LIKE w.value ESCAPE "
    "'\\') IS NOT 1)";
constexpr std::string_view kRowColumns =
    "SELECT id, ts, pty, window, session, terminal, sandbox, cwd, command, exit_code, "
    "duration_ms, source";
constexpr std::string_view kSessions =
    "SELECT DISTINCT session FROM commands WHERE session IS NOT NULL AND session != '' ORDER BY "
    "session";

struct Condition {
  std::string sql = " FROM commands WHERE 1=1";
  std::vector<std::string> values;
};

Condition build_condition(const CmdlogFilter& filter) {
  Condition c;
  // A word typed twice asks nothing more, and leaves more room for the others.
  std::vector<std::string> patterns;
  std::unordered_set<std::string> seen;
  for (std::string_view word : split_words(filter.text)) {
    std::string pattern = like_pattern(word);
    if (seen.insert(pattern).second) patterns.push_back(std::move(pattern));
  }
  const std::size_t own = std::min(patterns.size(), kWordConditions);
  for (std::size_t i = 0; i < own; ++i) {
    c.sql += kWordCondition;
    c.values.insert(c.values.end(), kColumnsPerWord, patterns[i]);
  }
  if (patterns.size() > own) {
    nlohmann::json more = nlohmann::json::array();
    for (std::size_t i = own; i < patterns.size(); ++i) more.push_back(patterns[i]);
    c.sql += kMoreWordsCondition;
    // A filter built in code may hold any bytes; dumping them must not throw.
    c.values.push_back(more.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (!filter.session.empty()) {
    c.sql += " AND session = ?";
    c.values.push_back(filter.session);
  }
  if (filter.source == "agent") {
    c.sql += " AND source LIKE 'agent:%'";
  } else if (!filter.source.empty()) {
    c.sql += " AND source = ?";
    c.values.push_back(filter.source);
  }
  return c;
}

std::optional<core::SqliteStatement> prepared(core::SqliteDb& db, const std::string& sql,
                                              const std::vector<std::string>& values) {
  auto statement = db.prepare(sql);
  if (!statement) return std::nullopt;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!statement->bind_text(static_cast<int>(i) + 1, values[i])) return std::nullopt;
  }
  return std::move(*statement);
}

nlohmann::json optional_int(const core::SqliteStatement& s, int column) {
  if (s.column_is_null(column)) return nullptr;
  return s.column_int64(column);
}

// Rows written by this program hold UTF-8; a file changed by hand may not, and the reply must
// still serialise.
nlohmann::json optional_text(const core::SqliteStatement& s, int column) {
  auto text = s.column_text(column);
  if (!text) return nullptr;
  return core::to_utf8_lossy(*text);
}

// A row whose columns can't be read (a command that is null) is left out.
std::optional<nlohmann::json> read_row(const core::SqliteStatement& s) {
  auto command = s.column_text(8);
  if (!command || s.column_is_null(0) || s.column_is_null(1)) return std::nullopt;
  nlohmann::json row;
  row["id"] = s.column_int64(0);
  row["ts"] = s.column_int64(1);
  row["pty"] = optional_int(s, 2);
  row["window"] = optional_text(s, 3);
  row["session"] = optional_text(s, 4);
  row["terminal"] = optional_text(s, 5);
  row["sandbox"] = !s.column_is_null(6) && s.column_int64(6) != 0;
  row["cwd"] = optional_text(s, 7);
  row["command"] = core::to_utf8_lossy(*command);
  row["exit_code"] = optional_int(s, 9);
  row["duration_ms"] = optional_int(s, 10);
  row["source"] = optional_text(s, 11);
  return row;
}

std::string mismatch(std::string_view key, const nlohmann::json& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} (filter.{})", ipc::describe_json(got), expected,
                     key);
}

std::expected<std::string, std::string> text_field(const nlohmann::json& value,
                                                   std::string_view key) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(mismatch(key, *it, "a string"));
  return it->get<std::string>();
}

}  // namespace

std::expected<CmdlogFilter, std::string> parse_cmdlog_filter(const nlohmann::json& value) {
  CmdlogFilter filter;
  if (value.is_null()) return filter;
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct CmdlogFilter", ipc::describe_json(value)));
  }
  for (auto [key, out] : {std::pair{"text", &filter.text}, std::pair{"session", &filter.session},
                          std::pair{"source", &filter.source}}) {
    auto text = text_field(value, key);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  auto limit = value.find("limit");
  if (limit != value.end() && !limit->is_null()) {
    if (limit->is_number_integer() && !limit->is_number_unsigned()) {
      filter.limit = limit->get<std::int64_t>();
    } else if (limit->is_number_unsigned()) {
      const auto n = limit->get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected i64 (filter.limit)", n));
      }
      filter.limit = static_cast<std::int64_t>(n);
    } else {
      return std::unexpected(mismatch("limit", *limit, "i64"));
    }
  }
  return filter;
}

std::string like_pattern(std::string_view word) {
  std::string pattern = "%";
  for (char c : word) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

nlohmann::json query_commands(CommandLog& log, const CmdlogFilter& filter) {
  const std::int64_t limit =
      std::clamp<std::int64_t>(filter.limit.value_or(kDefaultQueryLimit), 1, kMaxQueryLimit);
  const Condition condition = build_condition(filter);

  std::int64_t total = 0;
  nlohmann::json rows = nlohmann::json::array();
  nlohmann::json sessions = nlohmann::json::array();
  {
    auto db = log.database();
    if (auto count = prepared(*db, "SELECT COUNT(*)" + condition.sql, condition.values)) {
      if (auto row = count->step(); row && *row) total = count->column_int64(0);
    }
    const std::string sql =
        fmt::format("{}{} ORDER BY ts DESC, id DESC LIMIT ?", kRowColumns, condition.sql);
    auto select = prepared(*db, sql, condition.values);
    const int limit_index = static_cast<int>(condition.values.size()) + 1;
    if (select && select->bind_int64(limit_index, limit)) {
      for (;;) {
        auto row = select->step();
        if (!row || !*row) break;
        if (auto read = read_row(*select)) rows.push_back(std::move(*read));
      }
    }
    if (auto names = db->prepare(kSessions)) {
      for (;;) {
        auto row = names->step();
        if (!row || !*row) break;
        if (auto name = names->column_text(0)) sessions.push_back(core::to_utf8_lossy(*name));
      }
    }
  }

  nlohmann::json reply;
  reply["rows"] = std::move(rows);
  reply["total"] = total;
  reply["rev"] = log.revision();
  reply["sessions"] = std::move(sessions);
  reply["db"] = core::to_utf8_lossy(log.path());
  return reply;
}

}  // namespace ot::cmdlog
