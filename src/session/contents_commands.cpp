/*
 * Serves the page's requests to load, save and delete a terminal's saved contents, and runs the
 * flush that happens at quit. Each command takes the shared Contents state first and works on the
 * files in its folder, with the arguments checked before the settings are consulted. The flush
 * spans three threads: the caller posts a job to the main thread, that job marks the windows as
 * pending and sends them an event, and each window's contents_flushed call then clears its label
 * while the caller waits. Turning the option off has two effects: a later save deletes the file
 * instead of writing it, and contents_option_changed sweeps the folder.
 */
#include "session/contents_commands.hpp"

#include <algorithm>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "cmdlog/command_log.hpp"
#include "core/clock.hpp"
#include "ipc/state.hpp"
#include "session/contents.hpp"
#include "settings/settings.hpp"

namespace ot::session {

namespace {

bool option_on(const ipc::Call& call) {
  return restore_contents_on(call.app.state().get<settings::Settings>().get());
}

// Claude Code resumes its own conversation; its screen is never kept.
bool claude_ran_in(const ipc::Call& call, std::uint32_t pty) {
  auto log = call.app.state().get<cmdlog::CommandLog>();
  return log && !log->claude_runs_of(pty).empty();
}

// Three outcomes: an error for a bad value, an empty optional when pty is absent or null, and
// otherwise the id. The uint32 maximum passed as the limit is what lets the cast keep the value.
std::expected<std::optional<std::uint32_t>, std::string> optional_pty(const ipc::Call& call) {
  const auto& args = call.request.args;
  if (!args.is_object() || !args.contains("pty") || args["pty"].is_null()) return std::nullopt;
  auto id = call.args.unsigned_int("pty", std::numeric_limits<std::uint32_t>::max());
  if (!id) return std::unexpected(id.error());
  return static_cast<std::uint32_t>(*id);
}

}  // namespace

std::expected<nlohmann::json, std::string> contents_load(const ipc::Call& call) {
  auto contents = ipc::state<Contents>(call, "contents");
  if (!contents) return std::unexpected(contents.error());
  auto uid = call.args.text("uid");
  if (!uid) return std::unexpected(uid.error());
  if (!option_on(call)) return nullptr;
  auto saved = contents_read((*contents)->folder(), *uid);
  if (!saved) return nullptr;
  return nlohmann::json(saved_json(*saved));
}

std::expected<nlohmann::json, std::string> contents_save(const ipc::Call& call) {
  auto contents = ipc::state<Contents>(call, "contents");
  if (!contents) return std::unexpected(contents.error());
  auto uid = call.args.text("uid");
  if (!uid) return std::unexpected(uid.error());
  auto data = call.args.text("data");
  if (!data) return std::unexpected(data.error());
  auto cols = call.args.unsigned_int("cols", std::numeric_limits<std::uint16_t>::max());
  if (!cols) return std::unexpected(cols.error());
  auto rows = call.args.unsigned_int("rows", std::numeric_limits<std::uint16_t>::max());
  if (!rows) return std::unexpected(rows.error());
  auto pty = optional_pty(call);
  if (!pty) return std::unexpected(pty.error());

  const std::filesystem::path& folder = (*contents)->folder();
  // A refused save also removes what an earlier save left, so stale contents can't come back on
  // the next load. Callers get false here, not an error.
  if (!option_on(call) || (*pty && claude_ran_in(call, **pty))) {
    contents_remove(folder, *uid);
    return false;
  }
  Saved saved;
  // Out-of-range sizes are pulled in rather than refused: 0 columns become 2 and 5000 become 2000.
  // Both upper bounds fit in 16 bits.
  saved.cols = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(*cols, 2, 2000));
  saved.rows = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(*rows, 1, 1000));
  saved.saved_at = static_cast<std::int64_t>(core::now_ms());
  if (!is_content_id(*uid)) return std::unexpected("not a terminal id");
  if (data->size() > kMaxContentsBytes) {
    return std::unexpected(fmt::format("too large to keep ({} MB, the limit is {} MB)",
                                       data->size() / (1u << 20), kMaxContentsBytes >> 20));
  }
  // The move empties data, so the size check has to come before it.
  saved.data = std::move(*data);
  if (auto written = contents_write(folder, *uid, saved); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

std::expected<nlohmann::json, std::string> contents_delete(const ipc::Call& call) {
  auto contents = ipc::state<Contents>(call, "contents");
  if (!contents) return std::unexpected(contents.error());
  auto uids = call.args.texts("uids");
  if (!uids) return std::unexpected(uids.error());
  const std::size_t n = std::min(uids->size(), kMaxDeleteIds);
  for (std::size_t i = 0; i < n; ++i) contents_remove((*contents)->folder(), (*uids)[i]);
  return nullptr;
}

std::expected<nlohmann::json, std::string> contents_flushed(const ipc::Call& call) {
  auto contents = ipc::state<Contents>(call, "contents");
  if (!contents) return std::unexpected(contents.error());
  (*contents)->flushed(call.request.window_label);
  return nullptr;
}

void contents_flush_all(shell::App& app) {
  auto contents = app.state().get<Contents>();
  if (!contents || !restore_contents_on(app.state().get<settings::Settings>().get())) return;
  // One deadline covers both waits below. If the main thread takes 1 s to run the job, the windows
  // have only what is left of the time.
  const auto deadline = std::chrono::steady_clock::now() + kFlushWait;
  // The windows are the main thread's to list; the set is filled there before any event goes
  // out, so an answer can never arrive before its label is pending.
  auto asked = std::make_shared<std::promise<bool>>();
  auto answer = asked->get_future();
  shell::post_to_main([&app, contents, asked] {
    std::vector<std::string> labels;
    for (const auto& w : app.windows()) labels.push_back(w->label());
    contents->begin_flush(labels);
    for (const auto& label : labels) app.emit_to(label, "contents-flush", nullptr);
    asked->set_value(!labels.empty());
  });
  // A timeout and an answer of false (no windows) both end here. get() is reached only once the
  // answer is ready, so it can't block past the deadline.
  if (answer.wait_until(deadline) != std::future_status::ready || !answer.get()) return;
  contents->wait_flushed(deadline);
}

void contents_option_changed(shell::App& app, std::string_view key, const nlohmann::json& value) {
  // Only a real boolean false starts the sweep; null or another type deletes nothing.
  if (key != "restore_contents" || !value.is_boolean() || value.get<bool>()) return;
  if (auto contents = app.state().get<Contents>()) contents_sweep(contents->folder());
}

}  // namespace ot::session
