// Writes the scanner's rows into commands.db on a thread of its own ("cmdlog-writer"), so that a
// database another program holds locked, or a slow or full disk, never holds up a terminal's
// output. Rows wait in order in a bounded queue and are written when the database takes them; a
// lock is waited out, any other failure and a full queue lose the row, and every loss is counted,
// said once on standard error and kept for the Options panel. Any thread may push.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>

#include "core/guarded.hpp"
#include "core/sqlite.hpp"

namespace ot::cmdlog {

// The row of a command line that started.
struct NewRow {
  std::uint64_t ticket = 0;  // names the row for its end, which may come before it is written
  std::uint32_t pty = 0;
  std::int64_t ts = 0;
  std::string window, session, terminal;
  bool sandbox = false;
  std::string cwd, command, source;
};

// The end of the command line whose row has that ticket.
struct RowEnd {
  std::uint64_t ticket = 0;
  std::uint32_t pty = 0;
  std::optional<std::int64_t> exit_code;
  std::int64_t duration_ms = 0;
};

using RowWrite = std::variant<NewRow, RowEnd>;

// What the Options panel shows of the losses.
struct RowLosses {
  std::uint64_t count = 0;
  std::string reason;  // the latest; empty while nothing was lost
};

class RowWriter {
 public:
  // How many rows may wait; one more is lost.
  static constexpr std::size_t kQueueLimit = 1024;
  // How long a statement waits for another program's lock before the writer lets go of the
  // connection (the page's queries share it) and tries again later.
  static constexpr std::chrono::milliseconds kLockWait{20};

  // written runs after each write that counts for the revision.
  RowWriter(core::Guarded<core::SqliteDb>& db, std::function<void()> written);
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;
  // Rows still waiting get one more try each; what can't be written then is lost.
  ~RowWriter();

  // Never waits for the database.
  void push(RowWrite row);
  // Waits at most limit for every pushed row to be written or lost; true when none waits.
  bool settle(std::chrono::milliseconds limit);
  RowLosses losses() const;

 private:
  enum class Outcome { Done, Locked, Failed };
  void run();
  Outcome write(const RowWrite& row, std::string& error);
  void lose(std::string reason);

  core::Guarded<core::SqliteDb>& db_;
  const std::function<void()> written_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RowWrite> queue_;
  bool in_flight_ = false;
  bool stopping_ = false;
  RowLosses losses_;
  bool said_ = false;
  std::thread thread_;  // started by the first push

  // The writer thread's own: the row id of each terminal's last written row, by its ticket.
  struct Written {
    std::uint64_t ticket = 0;
    std::int64_t row_id = 0;
  };
  std::unordered_map<std::uint32_t, Written> rows_;
};

}  // namespace ot::cmdlog
