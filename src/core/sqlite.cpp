#include "core/sqlite.hpp"

#include <filesystem>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

namespace ot::core {

// The statements a connection keeps compiled, by their text. Lent statements keep the cache
// alive, so one given back after its connection closed is finalised rather than kept.
struct SqliteStatementCache {
  struct Entry {
    sqlite3_stmt* statement = nullptr;
    bool lent = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  // Node-based, so a lent statement's flag stays where it is while others are added.
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
  bool closed = false;
};

namespace {

// Callers cache fixed texts only; the bound is a guard against one that builds texts, whose
// statements past it are simply not kept.
constexpr std::size_t kMaxCachedStatements = 256;

std::string message_of(sqlite3* db) {
  const char* text = db ? sqlite3_errmsg(db) : nullptr;
  return text ? text : "out of memory";
}

// True when text holds a statement and not just spaces and comments.
bool holds_statement(sqlite3* db, std::string_view text) {
  sqlite3_stmt* statement = nullptr;
  const int rc =
      sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &statement, nullptr);
  sqlite3_finalize(statement);
  return rc != SQLITE_OK || statement != nullptr;
}

}  // namespace

// ---- statements ----

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      cache_(std::move(other.cache_)),
      lent_(std::exchange(other.lent_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    cache_ = std::move(other.cache_);
    lent_ = std::exchange(other.lent_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  release();
}

void SqliteStatement::release() noexcept {
  if (cache_ && !cache_->closed && statement_ != nullptr) {
    // Reset also ends a read left half done, so the statement holds no lock while it waits.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    *lent_ = false;
  } else {
    sqlite3_finalize(statement_);
  }
  statement_ = nullptr;
  cache_.reset();
  lent_ = nullptr;
}

std::expected<void, std::string> SqliteStatement::bound(int rc) const {
  if (rc == SQLITE_OK) return {};
  // A bind that fails leaves no message on the connection when the statement is used
  // correctly otherwise, so the code's own text is the better one.
  return std::unexpected(std::string(sqlite3_errstr(rc)));
}

std::expected<void, std::string> SqliteStatement::bind_int64(int index, std::int64_t value) {
  return bound(sqlite3_bind_int64(statement_, index, value));
}

std::expected<void, std::string> SqliteStatement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's text may go away before the step.
  return bound(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

std::expected<void, std::string> SqliteStatement::bind_null(int index) {
  return bound(sqlite3_bind_null(statement_, index));
}

std::expected<void, std::string> SqliteStatement::bind_optional_text(
    int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

std::expected<void, std::string> SqliteStatement::bind_pointer(int index, void* pointer,
                                                               const char* type) {
  return bound(sqlite3_bind_pointer(statement_, index, pointer, type, nullptr));
}

std::expected<bool, std::string> SqliteStatement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string message = message_of(db_);
  sqlite3_reset(statement_);
  return std::unexpected(std::move(message));
}

std::expected<void, std::string> SqliteStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  sqlite3_reset(statement_);
  return {};
}

void SqliteStatement::reset() {
  sqlite3_reset(statement_);
}

int SqliteStatement::column_count() const {
  return sqlite3_column_count(statement_);
}

bool SqliteStatement::column_is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t SqliteStatement::column_int64(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::optional<std::string> SqliteStatement::column_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  // The text pointer first, then its length: asking for the length first could measure a
  // different conversion of the value.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(size));
}

SqliteType SqliteStatement::column_type(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return SqliteType::Integer;
    case SQLITE_FLOAT:
      return SqliteType::Real;
    case SQLITE_TEXT:
      return SqliteType::Text;
    case SQLITE_BLOB:
      return SqliteType::Blob;
    default:
      return SqliteType::Null;
  }
}

double SqliteStatement::column_double(int column) const {
  return sqlite3_column_double(statement_, column);
}

// ---- connections ----

std::expected<SqliteDb, std::string> SqliteDb::open(const std::string& path,
                                                    const SqliteOpenOptions& options) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(std::string("unable to open database file"));
  }
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // The owner's mutex already serialises use; SQLite's own one is cheap insurance for the
  // error-message calls that follow a failed statement.
  flags |= SQLITE_OPEN_FULLMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? message_of(db) : std::string(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(message));
  }
  SqliteDb opened(db);
  opened.set_busy_timeout(options.busy_timeout);
  return opened;
}

void SqliteDb::set_busy_timeout(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  sqlite3_busy_timeout(db_, ms > std::numeric_limits<int>::max()
                                ? std::numeric_limits<int>::max()
                                : static_cast<int>(ms < 0 ? 0 : ms));
}

bool SqliteDb::failed_on_lock() const {
  const int code = sqlite3_errcode(db_) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

SqliteDb::SqliteDb(sqlite3* db) : db_(db), cache_(std::make_shared<SqliteStatementCache>()) {}

void SqliteDb::watch_steps(int every, const std::function<bool()>& check,
                           const std::function<void()>& body) {
  sqlite3_progress_handler(
      db_, std::max(every, 1),
      [](void* watched) { return (*static_cast<const std::function<bool()>*>(watched))() ? 1 : 0; },
      const_cast<std::function<bool()>*>(&check));
  body();
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

SqliteDb::~SqliteDb() {
  close();
}

void SqliteDb::close() noexcept {
  if (cache_) {
    cache_->closed = true;
    std::erase_if(cache_->entries, [](const auto& item) {
      if (item.second.lent) return false;
      sqlite3_finalize(item.second.statement);
      return true;
    });
    cache_.reset();
  }
  // close_v2 waits for statements still alive instead of failing, so a statement that outlives
  // its connection by mistake is finalised safely later.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::string SqliteDb::error_message() const {
  return message_of(db_);
}

std::expected<void, std::string> SqliteDb::exec(std::string_view batch) {
  const std::string text(batch);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return {};
  std::string message = error ? std::string(error) : error_message();
  sqlite3_free(error);
  return std::unexpected(std::move(message));
}

std::expected<SqliteStatement, std::string> SqliteDb::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string(sqlite3_errstr(SQLITE_TOOBIG)));
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_message());
  SqliteStatement owned(db_, statement);
  if (statement == nullptr) return std::unexpected(std::string("no statement to prepare"));
  // A second statement would otherwise be dropped without a word.
  const auto used = static_cast<std::size_t>(tail - sql.data());
  if (holds_statement(db_, sql.substr(used))) {
    return std::unexpected(std::string("more than one statement given to prepare"));
  }
  return owned;
}

std::expected<SqliteStatement, std::string> SqliteDb::prepare_cached(std::string_view sql) {
  // A connection moved from has no cache; prepare answers for it as SQLite does.
  if (!cache_) return prepare(sql);
  auto& entries = cache_->entries;
  auto slot = entries.find(sql);
  if (slot != entries.end() && slot->second.lent) return prepare(sql);
  if (slot == entries.end()) {
    auto fresh = prepare(sql);
    if (!fresh || entries.size() >= kMaxCachedStatements) return fresh;
    slot = entries.emplace(std::string(sql), SqliteStatementCache::Entry{}).first;
    slot->second.statement = std::exchange(fresh->statement_, nullptr);
  }
  slot->second.lent = true;
  SqliteStatement lent(db_, slot->second.statement);
  lent.cache_ = cache_;
  lent.lent_ = &slot->second.lent;
  return lent;
}

std::int64_t SqliteDb::changes() const {
  return sqlite3_changes64(db_);
}

std::int64_t SqliteDb::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

bool SqliteDb::read_only() const {
  return sqlite3_db_readonly(db_, "main") != 0;
}

namespace {

// SQLite opens lazily and quietly falls back to read-only; a file that can't take writes, or
// isn't a database at all, is found out here rather than at every later statement.
std::expected<SqliteDb, std::string> open_usable(const std::string& path) {
  auto db = SqliteDb::open(path);
  if (!db) return db;
  if (db->read_only()) return std::unexpected(std::string("attempt to write a readonly database"));
  if (auto read = db->exec("SELECT count(*) FROM sqlite_master"); !read) {
    return std::unexpected(read.error());
  }
  return db;
}

}  // namespace

std::expected<OpenedDb, std::string> open_private_db(const std::string& path) {
  std::string in_use = path;
  auto db = path == kInMemoryDb ? SqliteDb::open(path) : open_usable(path);
  if (!db) {
    db = SqliteDb::open(std::string(kInMemoryDb));
    if (!db) return std::unexpected(db.error());
    // The unusable file (perhaps a folder) must not have its mode changed below.
    in_use = std::string(kInMemoryDb);
  }
  OpenedDb opened{std::move(in_use), std::move(*db)};
  if (opened.path != kInMemoryDb) {
    std::error_code ignored;
    std::filesystem::permissions(
        opened.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ignored);
  }
  return opened;
}

}  // namespace ot::core
