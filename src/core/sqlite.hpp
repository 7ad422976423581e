// Owns SQLite 3 connections and their prepared statements for every database of the program
// (the audit log, the command log). A connection is used by one thread at a time: whoever owns
// it keeps it behind a mutex. Failures come back as values holding SQLite's own message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace ot::core {

// A column value's storage class.
enum class SqliteType { Integer, Real, Text, Blob, Null };

struct SqliteOpenOptions {
  // Read-write, creating the file when missing; or read-only.
  bool read_only = false;
  // How long a statement waits for another connection's lock before it fails as busy.
  std::chrono::milliseconds busy_timeout{5000};
};

struct SqliteStatementCache;

// One compiled statement. Parameters are numbered from 1 (?1, ?2, ...), columns from 0. It must
// not be used after its connection is gone, and only under the connection's owner's lock.
// One lent by SqliteDb::prepare_cached goes back to the connection when it goes away, reset and
// with its bindings cleared, and must also go away under that lock.
class SqliteStatement {
 public:
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  ~SqliteStatement();

  std::expected<void, std::string> bind_int64(int index, std::int64_t value);
  std::expected<void, std::string> bind_text(int index, std::string_view value);
  std::expected<void, std::string> bind_null(int index);
  // The text, or NULL for none.
  std::expected<void, std::string> bind_optional_text(int index,
                                                      const std::optional<std::string>& value);
  // A pointer handed to an extension that asks for one by type name (e.g. "fts5_api_ptr"); type
  // must outlive the statement, and SQLite owns nothing it points to.
  std::expected<void, std::string> bind_pointer(int index, void* pointer, const char* type);

  // Runs to the next row: true when a row is ready to read, false when the statement is done.
  // After a failure the statement is reset and may be run again.
  std::expected<bool, std::string> step();
  // Steps until done, skipping any rows, then resets so the statement can run again.
  std::expected<void, std::string> run();
  // Ready to run again from the start; bound values are kept.
  void reset();

  int column_count() const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  // None for NULL; other values as SQLite converts them to text.
  std::optional<std::string> column_text(int column) const;
  SqliteType column_type(int column) const;
  double column_double(int column) const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  std::expected<void, std::string> bound(int rc) const;
  // Finalises the statement, or hands it back to the cache that lent it.
  void release() noexcept;

  sqlite3* db_;
  sqlite3_stmt* statement_;
  // Set when lent by a cache: the cache and the flag that marks the statement as out.
  std::shared_ptr<SqliteStatementCache> cache_;
  bool* lent_ = nullptr;
};

class SqliteDb {
 public:
  // Opens path, or a private in-memory database for ":memory:". The path is taken as a plain
  // file name, never as a URI.
  static std::expected<SqliteDb, std::string> open(const std::string& path,
                                                   const SqliteOpenOptions& options = {});

  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  ~SqliteDb();

  // Runs every statement of batch in order, stopping at the first failure. For fixed texts only:
  // a batch takes no parameters.
  std::expected<void, std::string> exec(std::string_view batch);
  // Compiles exactly one statement.
  std::expected<SqliteStatement, std::string> prepare(std::string_view sql);
  // The same, compiled once per connection and kept for the next call with the same text: for
  // fixed texts run again and again (values go in as parameters, never into the text). While a
  // statement is out, a second call with its text gets a fresh, uncached one, so nested uses
  // never share state. A schema change in between is fine: SQLite compiles the text again.
  std::expected<SqliteStatement, std::string> prepare_cached(std::string_view sql);

  // How long a statement waits for another connection's lock from now on.
  void set_busy_timeout(std::chrono::milliseconds timeout);
  // True when the last failure on this connection (a prepare, or a step before its statement
  // went back) was a lock that another connection held: the same work may succeed later.
  bool failed_on_lock() const;

  // Runs body with check called about every `every` steps of the virtual machine (a loop turn
  // is a step or two) on any statement of this connection, FTS5's own included; a true answer
  // stops the statement running then, which fails as interrupted. Not nested. Also a query's
  // work in a measure no timing blurs, for tests of what a query costs.
  void watch_steps(int every, const std::function<bool()>& check,
                   const std::function<void()>& body);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // True when the main database can't be written: opened read-only, or SQLite fell back to
  // reading because the file is write-protected.
  bool read_only() const;

 private:
  explicit SqliteDb(sqlite3* db);
  std::string error_message() const;
  // Finalises the cached statements not out, then closes the connection.
  void close() noexcept;

  sqlite3* db_;
  std::shared_ptr<SqliteStatementCache> cache_;
};

// A database at path that opens and can be written and read, made private to the person (0600,
// before WAL so its side files follow); else, silently, an in-memory one. path names the
// database actually in use, so nothing claims that records are kept when they are not.
struct OpenedDb {
  std::string path;  // ":memory:" after a fallback
  SqliteDb db;
};
inline constexpr std::string_view kInMemoryDb = ":memory:";
std::expected<OpenedDb, std::string> open_private_db(const std::string& path);

}  // namespace ot::core
