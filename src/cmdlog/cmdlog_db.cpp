#include "cmdlog/cmdlog_db.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/file_io.hpp"
#include "core/report.hpp"
#include "core/smoke.hpp"

namespace ot::cmdlog {
namespace {

// SQLite opens files lazily and quietly drops to reading when a file is write-protected, so a
// successful open alone doesn't mean rows can be kept there.
std::expected<core::SqliteDb, std::string> open_usable(const std::string& path) {
  auto db = core::SqliteDb::open(path);
  if (!db) return db;
  if (db->read_only()) return std::unexpected(std::string("attempt to write a readonly database"));
  if (auto read = db->exec("SELECT count(*) FROM sqlite_master"); !read) {
    return std::unexpected(read.error());
  }
  return db;
}

}  // namespace

std::string cmdlog_db_path() {
  if (auto path = core::env_utf8_nonempty("OT_CMDLOG_DB")) return *path;
  if (core::is_smoke() && !core::env_nonempty("OT_DATA_DIR")) return std::string(kInMemory);
  return (core::data_dir() / "commands.db").string();
}

std::expected<OpenedCmdlogDb, std::string> open_cmdlog_db(const std::string& path,
                                                          std::int64_t now_ms) {
  if (path != kInMemory) {
    // The command lines of the person's terminals: the folder is made private like every other
    // state folder. A failure shows up as a failed open below.
    (void)core::make_private_folders(std::filesystem::path(path).parent_path());
  }
  std::string in_use = path;
  auto db = path == kInMemory ? core::SqliteDb::open(path) : open_usable(path);
  if (!db) {
    db = core::SqliteDb::open(std::string(kInMemory));
    if (!db) return std::unexpected(db.error());
    // Rows kept only in memory are lost at quit, and the unusable file (perhaps a folder) must
    // not have its mode changed below.
    in_use = std::string(kInMemory);
  }
  OpenedCmdlogDb opened{std::move(in_use), std::move(*db)};
  if (opened.path != kInMemory) {
    // Before the schema switches to WAL: SQLite gives the -wal and -shm files the mode of the
    // database file, so they are private from the start too.
    std::error_code ignored;
    std::filesystem::permissions(
        opened.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ignored);
  }
  (void)opened.db.exec(kCmdlogSchema);
  if (auto prune = opened.db.prepare("DELETE FROM commands WHERE ts < ?1")) {
    if (prune->bind_int64(1, now_ms - kCmdlogRetentionMs)) (void)prune->run();
  }
  return opened;
}

std::shared_ptr<CommandLog> open_command_log() {
  auto opened = open_cmdlog_db(cmdlog_db_path(), static_cast<std::int64_t>(core::now_ms()));
  if (!opened) {
    core::report_line(fmt::format(
        "sqlite: the command log couldn't open even an in-memory database ({})", opened.error()));
    std::exit(1);
  }
  return std::make_shared<CommandLog>(std::move(opened->path), std::move(opened->db));
}

}  // namespace ot::cmdlog
