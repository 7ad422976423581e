// `CommandLog`: the command log's shared state: the commands.db connection and its row writer,
// the revision, and per terminal its token, labels, pending scan bytes, open command, agent-typed
// lines, Claude Code runs and VM-unreachable mark. Any thread; every map has its own mutex. Lock
// order inside a scan: pending, then tokens, Claude runs, agent-typed, labels, open commands, the
// writer's queue last; a scan never takes the database lock, which only the writer and the
// page's queries take.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include "core/guarded.hpp"

#include "cmdlog/claude_runs.hpp"
#include "cmdlog/row_writer.hpp"
#include "core/sqlite.hpp"

namespace ot::cmdlog {

using Clock = std::chrono::steady_clock;

// The names a terminal's rows get; empty texts until known.
struct TerminalLabels {
  std::string window;
  std::string session;
  std::string terminal;
  bool sandbox = false;
  bool operator==(const TerminalLabels&) const = default;
};

// The command line a terminal runs now: its row's ticket with the writer.
struct OpenCommand {
  std::uint64_t ticket = 0;
  Clock::time_point started;
};

// A line an agent typed into a terminal.
struct TypedLine {
  std::string client;
  std::string line;
  Clock::time_point noted;
};

// How long a typed line waits for the shell to report it, and how many a terminal keeps.
inline constexpr std::chrono::seconds kTypedLineLife{30};
inline constexpr std::size_t kTypedLinesPerTerminal = 64;

class CommandLog {
 public:
  // path is where commands.db was opened (or ":memory:"). The monotonic clock is the system's
  // unless a test brings its own.
  CommandLog(std::string path, core::SqliteDb db, std::function<Clock::time_point()> now = {});
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;

  const std::string& path() const { return path_; }
  Clock::time_point monotonic_now() const { return now_ ? now_() : Clock::now(); }

  // Tokens: written when a terminal starts, read by the scanner and the control API.
  void set_token(std::uint32_t id, std::string token);
  std::optional<std::string> token(std::uint32_t id);

  // Labels: window and sandbox flag from the spawn, session and terminal names from the page.
  void set_spawn_labels(std::uint32_t id, std::string window, bool sandbox);
  void set_names(std::uint32_t id, std::string session, std::string terminal);
  TerminalLabels labels(std::uint32_t id);

  // Agent-typed lines: noted by the control API, taken by the scanner when the shell reports
  // the same line. take_typed answers the client name of the matching line.
  void note_typed(std::uint32_t id, std::string_view client, std::string_view text);
  std::optional<std::string> take_typed(std::uint32_t id, std::string_view line, bool partial);

  // Claude Code runs of each terminal.
  void claude_run_note(std::uint32_t id, ClaudeRun run);
  void claude_runs_end(std::uint32_t id);
  std::vector<ClaudeRun> claude_runs_of(std::uint32_t id);
  // Every run without an end, with its terminal.
  std::vector<std::pair<std::uint32_t, ClaudeRun>> open_claude_runs();

  // VM terminals that reported that their guest can't be reached.
  void mark_unreachable(std::uint32_t id);
  // True (and the mark is gone) when id was marked.
  bool take_unreachable(std::uint32_t id);

  // A terminal ended: its token, pending bytes, open command, typed lines and unreachable mark
  // go, each under its own lock and in that order, then its Claude runs are ended. Labels and
  // runs stay for Recent and the audit log.
  void forget_terminal(std::uint32_t id);

  // Raised after every insert and every update of an open command; readers query again when it
  // moved.
  std::uint64_t revision() const { return revision_.load(); }
  void bump_revision() { revision_.fetch_add(1); }

  // Every statement on commands.db runs while this is held.
  core::Guarded<core::SqliteDb>::Access database() { return db_.lock(); }
  // The scanner's rows go to commands.db through the writer, never waiting for it.
  std::uint64_t take_ticket() { return next_ticket_.fetch_add(1) + 1; }
  void write_row(RowWrite row) { writer_.push(std::move(row)); }
  // Waits at most limit for the rows handed over so far to be written or lost.
  bool settle(std::chrono::milliseconds limit) { return writer_.settle(limit); }
  RowLosses losses() const { return writer_.losses(); }
  // The scanner's own state; see the lock order above.
  core::Guarded<std::unordered_map<std::uint32_t, std::string>>::Access pending() {
    return pending_.lock();
  }
  core::Guarded<std::unordered_map<std::uint32_t, OpenCommand>>::Access open_commands() {
    return open_.lock();
  }

 private:
  const std::string path_;
  const std::function<Clock::time_point()> now_;
  core::Guarded<core::SqliteDb> db_;
  core::Guarded<std::unordered_map<std::uint32_t, std::string>> tokens_;
  core::Guarded<std::unordered_map<std::uint32_t, TerminalLabels>> labels_;
  core::Guarded<std::unordered_map<std::uint32_t, std::string>> pending_;
  core::Guarded<std::unordered_map<std::uint32_t, OpenCommand>> open_;
  core::Guarded<std::unordered_map<std::uint32_t, std::deque<TypedLine>>> typed_;
  std::atomic<std::uint64_t> revision_{0};
  core::Guarded<std::unordered_map<std::uint32_t, std::vector<ClaudeRun>>> claude_;
  core::Guarded<std::unordered_set<std::uint32_t>> unreachable_;
  std::atomic<std::uint64_t> next_ticket_{0};
  // Last: its thread ends, after a last try, before the connection goes.
  RowWriter writer_;
};

}  // namespace ot::cmdlog
