#include "cmdlog/scanner.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "cmdlog/command_text.hpp"
#include "cmdlog/record_cutter.hpp"
#include "core/clock.hpp"
#include "core/utf8.hpp"

namespace ot::cmdlog {
namespace {

// Marks a command line of which the shell knew only the first command.
constexpr std::string_view kPartialSuffix = " \u2026";

std::vector<std::string_view> split_fields(std::string_view body) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t semi = body.find(';');
    fields.push_back(body.substr(0, semi));
    if (semi == std::string_view::npos) return fields;
    body.remove_prefix(semi + 1);
  }
}

std::optional<std::string_view> field(const std::vector<std::string_view>& fields,
                                      std::size_t index) {
  if (index >= fields.size()) return std::nullopt;
  return fields[index];
}

std::string decoded_text(std::optional<std::string_view> text) {
  auto bytes = decode_base64(text);
  return bytes ? core::to_utf8_lossy(*bytes) : std::string();
}

void note_claude(CommandLog& log, std::uint32_t id, std::string_view line, const std::string& cwd) {
  auto args = claude_arguments(line);
  if (!args) return;
  std::optional<std::string> conversation = claude_args_id(*args);
  log.claude_runs_end(id);
  log.claude_run_note(id, ClaudeRun{std::nullopt, cwd, std::move(conversation),
                                    static_cast<std::int64_t>(core::now_ms())});
}

// The row is written by the log's writer, never here: the terminal's output goes on at once
// whatever the database is doing.
void insert_row(CommandLog& log, std::uint32_t id, TerminalLabels labels, std::string cwd,
                std::string command, std::string source) {
  const std::uint64_t ticket = log.take_ticket();
  // An older open command of this terminal is replaced: its row keeps a null exit code.
  (*log.open_commands())[id] = OpenCommand{ticket, log.monotonic_now()};
  log.write_row(NewRow{ticket, id, static_cast<std::int64_t>(core::now_ms()),
                       std::move(labels.window), std::move(labels.session),
                       std::move(labels.terminal), labels.sandbox, std::move(cwd),
                       std::move(command), std::move(source)});
}

void handle_cmd(CommandLog& log, std::uint32_t id, const std::vector<std::string_view>& fields) {
  const std::string line = clean_reported_line(decoded_text(field(fields, 2)));
  if (line.empty()) return;
  const std::string cwd = decoded_text(field(fields, 3));
  const bool partial = field(fields, 4) == "partial";

  note_claude(log, id, line, cwd);
  const std::optional<std::string> client = log.take_typed(id, line, partial);
  const std::string source = client ? "agent:" + *client : std::string("typed");
  std::string command = cmdlog_clean_command(line);
  if (partial) command += kPartialSuffix;
  insert_row(log, id, log.labels(id), cwd, std::move(command), source);
}

void handle_end(CommandLog& log, std::uint32_t id, const std::vector<std::string_view>& fields) {
  // The shell is back at its prompt, so claude (if it ran) has exited.
  log.claude_runs_end(id);
  const std::optional<std::int64_t> status = parse_exit_status(field(fields, 2));
  std::optional<OpenCommand> open;
  {
    auto commands = log.open_commands();
    auto it = commands->find(id);
    if (it == commands->end()) return;
    open = it->second;
    commands->erase(it);
  }
  const auto elapsed = log.monotonic_now() - open->started;
  const std::int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log.write_row(RowEnd{open->ticket, id, status, duration_ms});
}

void handle_record(CommandLog& log, std::uint32_t id, const std::string& token,
                   std::string_view body) {
  const std::string text = core::to_utf8_lossy(body);
  const std::vector<std::string_view> fields = split_fields(text);
  if (fields.size() < 2 || fields[1] != token) return;
  if (fields[0] == "cmd") {
    handle_cmd(log, id, fields);
  } else if (fields[0] == "end") {
    handle_end(log, id, fields);
  } else if (fields[0] == "lan") {
    log.mark_unreachable(id);
  }
}

}  // namespace

std::optional<std::int64_t> parse_exit_status(std::optional<std::string_view> field) {
  if (!field) return std::nullopt;
  std::string_view text = trim_unicode(*field);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-5" is not a number.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void cmdlog_scan(CommandLog& log, std::uint32_t id, std::string_view bytes) {
  // Held for the whole chunk: records are handled in the order the shell printed them, and
  // scans of different terminals take turns.
  auto pending = log.pending();
  auto it = pending->find(id);
  // Ordinary output with nothing waiting: one search, no copy, not even of the token.
  if (it == pending->end() && bytes.find('\x1b') == std::string_view::npos) return;
  const std::optional<std::string> token = log.token(id);
  // A terminal without a token has no command log.
  if (!token) return;
  if (it == pending->end()) it = pending->emplace(id, std::string()).first;
  cut_records(it->second, bytes,
              [&](std::string_view body) { handle_record(log, id, *token, body); });
  if (it->second.empty()) pending->erase(it);
}

void cmdlog_note_typed(CommandLog& log, std::uint32_t id, std::string_view client,
                       std::string_view text) {
  log.note_typed(id, client, text);
}

std::optional<std::string> cmdlog_token(CommandLog& log, std::uint32_t id) {
  return log.token(id);
}

}  // namespace ot::cmdlog
