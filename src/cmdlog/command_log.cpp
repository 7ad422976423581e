/*
 * Holds what is known about each terminal in maps keyed by its id, each locked just while a method
 * works on it. Lines pass from note_typed to take_typed, which removes what it hands out, while
 * Claude runs are noted, ended and later pruned by age. Lookups return copies, so callers work on
 * them without a lock. forget_terminal is the last step for an id.
 */
#include "cmdlog/command_log.hpp"

#include "cmdlog/command_text.hpp"
#include "core/clock.hpp"

namespace ot::cmdlog {
namespace {

// Claude runs carry times since 1970 and need this clock; typed lines age by the monotonic one,
// which a change of the system's time doesn't move.
std::int64_t wall_clock_ms() {
  return static_cast<std::int64_t>(core::now_ms());
}

void drop_stale(std::deque<TypedLine>& lines, Clock::time_point now) {
  std::erase_if(lines, [&](const TypedLine& l) { return now - l.noted >= kTypedLineLife; });
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first: for a longer suffix the subtraction would wrap round and substr
  // would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// The writer comes last because members are built in the order they are declared: db_ and the
// revision its callback raises must exist before it does.
CommandLog::CommandLog(std::string path, core::SqliteDb db, std::function<Clock::time_point()> now)
    : path_(std::move(path)),
      now_(std::move(now)),
      db_(std::move(db)),
      writer_(db_, [this] { bump_revision(); }) {}

void CommandLog::set_token(std::uint32_t id, std::string token) {
  (*tokens_.lock())[id] = std::move(token);
}

std::optional<std::string> CommandLog::token(std::uint32_t id) {
  auto tokens = tokens_.lock();
  auto it = tokens->find(id);
  if (it == tokens->end()) return std::nullopt;
  return it->second;
}

// Creates the entry if needed and writes two of its fields, as set_names does with the other two,
// so the two calls may come in either order.
void CommandLog::set_spawn_labels(std::uint32_t id, std::string window, bool sandbox) {
  auto labels = labels_.lock();
  TerminalLabels& entry = (*labels)[id];
  entry.window = std::move(window);
  entry.sandbox = sandbox;
}

void CommandLog::set_names(std::uint32_t id, std::string session, std::string terminal) {
  auto labels = labels_.lock();
  TerminalLabels& entry = (*labels)[id];
  entry.session = std::move(session);
  entry.terminal = std::move(terminal);
}

TerminalLabels CommandLog::labels(std::uint32_t id) {
  auto labels = labels_.lock();
  // A lookup with [] would add an empty entry for every id asked about.
  auto it = labels->find(id);
  return it == labels->end() ? TerminalLabels{} : it->second;
}

// Notes each non-blank line of text separately: "ls\r\nmake\r" gives "ls" and "make", and the
// empty piece between \r and \n is skipped.
void CommandLog::note_typed(std::uint32_t id, std::string_view client, std::string_view text) {
  const Clock::time_point now = monotonic_now();
  auto typed = typed_.lock();
  std::deque<TypedLine>& lines = (*typed)[id];
  drop_stale(lines, now);
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view piece = trim_unicode(text.substr(0, end));
    if (!piece.empty()) {
      if (lines.size() >= kTypedLinesPerTerminal) lines.pop_front();
      // clean_reported_line cuts at the same length, so an over-long line can still equal its
      // cleaned report.
      lines.push_back({std::string(client), cut_chars(piece, kMaxCommandChars), now});
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // The [] above may have made an entry for text that was all blank; it goes again.
  if (lines.empty()) typed->erase(id);
}

std::optional<std::string> CommandLog::take_typed(std::uint32_t id, std::string_view line,
                                                  bool partial) {
  const Clock::time_point now = monotonic_now();
  auto typed = typed_.lock();
  auto found = typed->find(id);
  if (found == typed->end()) return std::nullopt;
  std::deque<TypedLine>& lines = found->second;
  drop_stale(lines, now);
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    const std::string_view typed_line = it->line;
    // The shell may report more than the agent typed (text already on the line) or, for a
    // partial record, only the line's first command.
    const bool match = typed_line == line || ends_with(typed_line, line) ||
                       starts_with(line, typed_line) || (partial && starts_with(typed_line, line));
    if (!match) continue;
    // Moved out before the erase, which destroys the line and leaves typed_line dangling.
    std::string client = std::move(it->client);
    lines.erase(it);
    if (lines.empty()) typed->erase(found);
    return client;
  }
  return std::nullopt;
}

// Prunes the runs of every terminal, not just id's, since ended terminals note no more runs
// themselves. A run without an end isn't dropped for its age.
void CommandLog::claude_run_note(std::uint32_t id, ClaudeRun run) {
  const std::int64_t now = wall_clock_ms();
  auto claude = claude_.lock();
  for (auto it = claude->begin(); it != claude->end();) {
    std::erase_if(it->second, [&](const ClaudeRun& r) {
      return r.ended && now - *r.ended >= kClaudeRunKeepMs;
    });
    // Erasing from the map invalidates just the erased iterator, and erase answers the next one.
    it = it->second.empty() ? claude->erase(it) : std::next(it);
  }
  std::vector<ClaudeRun>& runs = (*claude)[id];
  runs.push_back(std::move(run));
  // The vector is in the order of noting, so a 33rd run pushes out the one noted first, ended or
  // not.
  if (runs.size() > kClaudeRunsPerTerminal) runs.erase(runs.begin());
}

void CommandLog::claude_runs_end(std::uint32_t id) {
  const std::int64_t now = wall_clock_ms();
  auto claude = claude_.lock();
  auto it = claude->find(id);
  if (it == claude->end()) return;
  for (ClaudeRun& run : it->second) {
    // A run that already has an end keeps it, so a second call changes nothing.
    if (!run.ended) run.ended = now;
  }
}

std::vector<ClaudeRun> CommandLog::claude_runs_of(std::uint32_t id) {
  auto claude = claude_.lock();
  auto it = claude->find(id);
  return it == claude->end() ? std::vector<ClaudeRun>{} : it->second;
}

std::vector<std::pair<std::uint32_t, ClaudeRun>> CommandLog::open_claude_runs() {
  std::vector<std::pair<std::uint32_t, ClaudeRun>> out;
  auto claude = claude_.lock();
  for (const auto& [id, runs] : *claude) {
    for (const ClaudeRun& run : runs) {
      if (!run.ended) out.emplace_back(id, run);
    }
  }
  return out;
}

void CommandLog::mark_unreachable(std::uint32_t id) {
  unreachable_.lock()->insert(id);
}

bool CommandLog::take_unreachable(std::uint32_t id) {
  // Test and removal are one step under the lock, so of two callers just one gets true.
  return unreachable_.lock()->erase(id) > 0;
}

void CommandLog::forget_terminal(std::uint32_t id) {
  // Each lock is a temporary that is released at the semicolon. No two are held together, so this
  // order can't deadlock with a scan's.
  tokens_.lock()->erase(id);
  pending_.lock()->erase(id);
  open_.lock()->erase(id);
  typed_.lock()->erase(id);
  unreachable_.lock()->erase(id);
  claude_runs_end(id);
}

}  // namespace ot::cmdlog
