#include "cmdlog/row_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/report.hpp"
#include "platform/thread.hpp"

namespace ot::cmdlog {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInsertRow =
    "INSERT INTO commands (ts, pty, window, session, terminal, sandbox, cwd, command, source) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kCloseRow =
    "UPDATE commands SET exit_code = ?1, duration_ms = ?2 WHERE id = ?3";

// A locked database is tried again after these waits, doubling from the first to the last.
constexpr auto kFirstRetry = 25ms;
constexpr auto kLastRetry = 500ms;

constexpr std::string_view kQueueFull = "too many commands waited for commands.db";
constexpr std::string_view kStillLocked = "commands.db was still locked when the app quit";

}  // namespace

RowWriter::RowWriter(core::Guarded<core::SqliteDb>& db, std::function<void()> written)
    : db_(db), written_(std::move(written)) {}

RowWriter::~RowWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RowWriter::push(RowWrite row) {
  std::lock_guard lock(mutex_);
  // The row being written counts: a lock it meets puts it back in front.
  if (queue_.size() + (in_flight_ ? 1 : 0) >= kQueueLimit) {
    lose(std::string(kQueueFull));
    return;
  }
  queue_.push_back(std::move(row));
  if (!thread_.joinable()) {
    thread_ = std::thread([this] {
      platform::set_current_thread_name("cmdlog-writer");
      run();
    });
  }
  changed_.notify_all();
}

bool RowWriter::settle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return queue_.empty() && !in_flight_; });
}

RowLosses RowWriter::losses() const {
  std::lock_guard lock(mutex_);
  return losses_;
}

void RowWriter::lose(std::string reason) {
  ++losses_.count;
  if (!said_) {
    said_ = true;
    core::report("command log",
                 fmt::format("a command couldn't be recorded ({}); Options \u203a Privacy & Audit "
                             "counts the commands lost",
                             reason));
  }
  losses_.reason = std::move(reason);
}

void RowWriter::run() {
  auto retry = std::chrono::milliseconds(kFirstRetry);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    RowWrite row = std::move(queue_.front());
    queue_.pop_front();
    in_flight_ = true;
    lock.unlock();
    std::string error;
    const Outcome outcome = write(row, error);
    lock.lock();
    in_flight_ = false;
    if (outcome == Outcome::Locked) {
      if (stopping_) {
        // Quitting: no more waiting for the program that holds the lock.
        for (std::size_t lost = queue_.size() + 1; lost > 0; --lost)
          lose(std::string(kStillLocked));
        queue_.clear();
        changed_.notify_all();
        continue;
      }
      // The database isn't the writer's until it comes back: the row keeps its place and the
      // connection stays free for the page's queries meanwhile.
      queue_.push_front(std::move(row));
      changed_.wait_for(lock, retry, [this] { return stopping_; });
      retry = std::min<std::chrono::milliseconds>(retry * 2, kLastRetry);
      continue;
    }
    retry = kFirstRetry;
    if (outcome == Outcome::Failed) lose(std::move(error));
    changed_.notify_all();
  }
}

RowWriter::Outcome RowWriter::write(const RowWrite& row, std::string& error) {
  auto db = db_.lock();
  // The lock check reads the connection's last failure, before the statement goes back.
  auto failed = [&](std::string message) {
    error = std::move(message);
    return db->failed_on_lock() ? Outcome::Locked : Outcome::Failed;
  };
  if (const auto* add = std::get_if<NewRow>(&row)) {
    auto insert = db->prepare_cached(kInsertRow);
    if (!insert) return failed(insert.error());
    const bool bound = insert->bind_int64(1, add->ts) && insert->bind_int64(2, add->pty) &&
                       insert->bind_text(3, add->window) && insert->bind_text(4, add->session) &&
                       insert->bind_text(5, add->terminal) &&
                       insert->bind_int64(6, add->sandbox ? 1 : 0) &&
                       insert->bind_text(7, add->cwd) && insert->bind_text(8, add->command) &&
                       insert->bind_text(9, add->source);
    if (!bound) {
      error = "a value couldn't be bound";
      return Outcome::Failed;
    }
    if (auto ran = insert->run(); !ran) return failed(ran.error());
    // A newer command of the terminal replaces its open one, whose row keeps a null exit code.
    rows_[add->pty] = Written{add->ticket, db->last_insert_rowid()};
    written_();
    return Outcome::Done;
  }
  const auto& end = std::get<RowEnd>(row);
  const auto open = rows_.find(end.pty);
  // Its row was lost, and counted then.
  if (open == rows_.end() || open->second.ticket != end.ticket) return Outcome::Done;
  auto update = db->prepare_cached(kCloseRow);
  if (!update) return failed(update.error());
  const bool bound =
      (end.exit_code ? update->bind_int64(1, *end.exit_code) : update->bind_null(1)) &&
      update->bind_int64(2, end.duration_ms) && update->bind_int64(3, open->second.row_id);
  Outcome outcome = Outcome::Done;
  if (!bound) {
    error = "a value couldn't be bound";
    outcome = Outcome::Failed;
  } else if (auto ran = update->run(); !ran) {
    outcome = failed(ran.error());
    if (outcome == Outcome::Locked) return outcome;
  }
  rows_.erase(open);
  written_();
  return outcome;
}

}  // namespace ot::cmdlog
