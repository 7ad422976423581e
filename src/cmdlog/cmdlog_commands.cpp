/*
 * Turns the page's calls into work on the shared CommandLog and the results into JSON. A handler
 * reads its arguments first, then fetches the log from the call's state, and the first failure
 * goes back as text before the log is touched. cmdlog_query goes through a parsed filter and
 * query_commands; the others call the log directly.
 */
#include "cmdlog/cmdlog_commands.hpp"

#include <cstdint>
#include <limits>

#include "cmdlog/cmdlog_query.hpp"
#include "cmdlog/command_log.hpp"
#include "ipc/state.hpp"

namespace ot::cmdlog {

std::expected<nlohmann::json, std::string> cmdlog_label(const ipc::Call& call) {
  // The upper bound, 4294967295, makes the cast to 32 bits below lossless.
  auto pty_id = call.args.unsigned_int("ptyId", std::numeric_limits<std::uint32_t>::max());
  if (!pty_id) return std::unexpected(pty_id.error());
  auto session = call.args.text("session");
  if (!session) return std::unexpected(session.error());
  auto terminal = call.args.text("terminal");
  if (!terminal) return std::unexpected(terminal.error());
  auto log = ipc::state<CommandLog>(call, "log");
  if (!log) return std::unexpected(log.error());
  (*log)->set_names(static_cast<std::uint32_t>(*pty_id), std::move(*session), std::move(*terminal));
  return nullptr;
}

std::expected<nlohmann::json, std::string> cmdlog_query(const ipc::Call& call) {
  // Missing, or null, is the default filter; the dispatcher's reader has no optional map.
  nlohmann::json raw = nullptr;
  // This relies on value() failing for a raw body: error() may only be read from a failed result.
  if (call.request.raw_bytes) return std::unexpected(call.args.value("filter").error());
  if (call.request.args.is_object()) {
    if (auto it = call.request.args.find("filter"); it != call.request.args.end()) raw = *it;
  }
  auto filter = parse_cmdlog_filter(raw);
  if (!filter) return std::unexpected(call.args.invalid("filter", filter.error()));
  auto log = ipc::state<CommandLog>(call, "log");
  if (!log) return std::unexpected(log.error());
  return query_commands(**log, *filter);
}

std::expected<nlohmann::json, std::string> cmdlog_rev(const ipc::Call& call) {
  auto log = ipc::state<CommandLog>(call, "log");
  if (!log) return std::unexpected(log.error());
  return (*log)->revision();
}

std::expected<nlohmann::json, std::string> cmdlog_status(const ipc::Call& call) {
  auto log = ipc::state<CommandLog>(call, "log");
  if (!log) return std::unexpected(log.error());
  // Taken once, so that the count and the reason come from the same answer.
  const RowLosses losses = (*log)->losses();
  return nlohmann::json{
      {"lost", losses.count},
      {"reason", losses.reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(losses.reason)}};
}

}  // namespace ot::cmdlog
