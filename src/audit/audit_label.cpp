#include "audit/audit_label.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace ot::audit {
namespace {

constexpr std::string_view kStateMissing =
    "state not managed for field `audit` on command `audit_label`. You must call `.manage()` "
    "before using this command";

// Only rows without a session are touched: rows a collector already labelled keep the names
// they were recorded with. Terminal ids start again at 1 every run, so rows first seen before
// this run opened the store belong to another terminal and are left alone.
constexpr std::string_view kLabelRows[] = {
    "UPDATE processes SET session = ?1, terminal = ?2, sandbox = ?3 WHERE pty_id = ?4 AND "
    "session IS NULL AND first_seen >= ?5",
    "UPDATE connections SET session = ?1, terminal = ?2, sandbox = ?3 WHERE pty_id = ?4 AND "
    "session IS NULL AND first_seen >= ?5",
};

std::mutex lookup_mutex;
TerminalLookup lookup_hook;

TerminalLookup current_lookup() {
  std::lock_guard lock(lookup_mutex);
  return lookup_hook;
}

std::optional<std::string> label_part(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string cut = cut_to_chars(*text, kLabelMaxChars);
  if (cut.empty()) return std::nullopt;
  return cut;
}

void label_rows(core::SqliteDb& db, std::uint32_t pty_id, const TerminalLabel& label,
                std::int64_t run_start_ms) {
  for (std::string_view sql : kLabelRows) {
    auto update = db.prepare_cached(sql);
    if (!update) continue;
    if (!update->bind_optional_text(1, label.session) ||
        !update->bind_optional_text(2, label.terminal) ||
        !update->bind_int64(3, label.sandbox ? 1 : 0) || !update->bind_int64(4, pty_id) ||
        !update->bind_int64(5, run_start_ms)) {
      continue;
    }
    (void)update->run();
  }
}

}  // namespace

void set_terminal_lookup(TerminalLookup lookup) {
  std::lock_guard lock(lookup_mutex);
  lookup_hook = std::move(lookup);
}

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return std::string(text.substr(0, at));
    ++chars;
  }
  return std::string(text);
}

void set_terminal_labels(const std::string& window, const TerminalExists& terminal_exists,
                         const Audit& audit, std::uint32_t pty_id, const TerminalLabel& wanted) {
  if (!terminal_exists || !terminal_exists(pty_id, window)) return;
  const TerminalLabel label{label_part(wanted.session), label_part(wanted.terminal),
                            wanted.sandbox};
  {
    auto labels = audit.labels()->lock();
    const auto [it, first] = labels->try_emplace(pty_id, label);
    if (!first) {
      it->second = label;
      return;
    }
  }
  // The label table is released before the connection is taken: the collectors lock them the
  // other way round.
  auto db = audit.connection()->lock();
  label_rows(*db, pty_id, label, audit.opened_at_ms());
  audit.bump_revision();
}

std::expected<nlohmann::json, std::string> audit_label(const ipc::Call& call) {
  auto pty_id = call.args.unsigned_int("ptyId", std::numeric_limits<std::uint32_t>::max());
  if (!pty_id) return std::unexpected(pty_id.error());
  auto session = call.args.optional_text("session");
  if (!session) return std::unexpected(session.error());
  auto terminal = call.args.optional_text("terminal");
  if (!terminal) return std::unexpected(terminal.error());
  // Missing or null: the session is not walled.
  auto sandbox = call.args.optional_boolean("sandbox");
  if (!sandbox) return std::unexpected(sandbox.error());

  auto audit = call.app.state().get<Audit>();
  if (!audit) return std::unexpected(std::string(kStateMissing));

  const TerminalLookup lookup = current_lookup();
  const TerminalExists exists = [&](std::uint32_t id, const std::string& window) {
    return lookup && lookup(call.app, id, window);
  };
  set_terminal_labels(
      call.request.window_label, exists, *audit, static_cast<std::uint32_t>(*pty_id),
      TerminalLabel{std::move(*session), std::move(*terminal), sandbox->value_or(false)});
  return nullptr;
}

}  // namespace ot::audit
