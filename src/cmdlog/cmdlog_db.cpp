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
  auto opened = core::open_private_db(path);
  if (!opened) return std::unexpected(opened.error());
  // Another program holding the file locked must hold up neither the start nor the page's
  // queries: the writer waits such a lock out on its own, and the old rows go at a later start.
  opened->db.set_busy_timeout(RowWriter::kLockWait);
  (void)opened->db.exec(kCmdlogSchema);
  // Commits wait for the writer only, but a log that waited for the disk on every command would
  // fall behind while the system writes back. In WAL mode a crash of the system may lose the
  // last commits, never the file.
  (void)opened->db.exec("PRAGMA synchronous=NORMAL;");
  if (auto prune = opened->db.prepare("DELETE FROM commands WHERE ts < ?1")) {
    if (prune->bind_int64(1, now_ms - kCmdlogRetentionMs)) (void)prune->run();
  }
  return std::move(*opened);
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
