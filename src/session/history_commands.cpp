/*
 * Handles calls about session history: the handlers fetch History from the call, check the
 * arguments, then hand the work to History or to a free function of the session code. The first
 * failed lookup or argument returns its error text before the operation starts. Handlers with
 * nothing to report answer JSON null. history_resume_in differs in that it works on the terminal
 * table and needs no History.
 */
#include "session/history_commands.hpp"

#include <limits>
#include <optional>

#include "ipc/state.hpp"
#include "session/claude_code.hpp"
#include "session/claude_plan.hpp"
#include "session/history.hpp"
#include "session/history_listing.hpp"
#include "terminals/ptys.hpp"

namespace ot::session {

using json = nlohmann::json;

namespace {

// A key holding JSON null counts as absent, so a caller may send null for an argument it leaves
// out.
bool present(const ipc::Call& call, const char* key) {
  const json& args = call.request.args;
  return args.is_object() && args.contains(key) && !args[key].is_null();
}

// Three outcomes: nullopt for an absent or null key, the number when it is valid, and the error
// text when the key is there but call.args.number rejects it.
std::expected<std::optional<double>, std::string> optional_number(const ipc::Call& call,
                                                                  const char* key) {
  if (!present(call, key)) return std::nullopt;
  auto v = call.args.number(key);
  if (!v) return std::unexpected(v.error());
  return *v;
}

}  // namespace

std::expected<json, std::string> history_list(const ipc::Call& call) {
  auto history = ipc::state<History>(call, "history");
  if (!history) return std::unexpected(history.error());
  auto since = optional_number(call, "sinceHours");
  if (!since) return std::unexpected(since.error());
  auto claude_only = call.args.optional_boolean("claudeOnly");
  if (!claude_only) return std::unexpected(claude_only.error());
  (*history)->history_expire();
  // Expiry has to run before this, since history_listing runs none itself. A missing claudeOnly
  // counts as false.
  return history_listing(**history, *since, claude_only->value_or(false));
}

std::expected<json, std::string> history_take_command(const ipc::Call& call) {
  auto history = ipc::state<History>(call, "history");
  if (!history) return std::unexpected(history.error());
  auto id = call.args.text("id");
  if (!id) return std::unexpected(id.error());
  auto resume = call.args.optional_boolean("resume");
  if (!resume) return std::unexpected(resume.error());
  // A missing resume counts as true. The window label lets history_take tell a VM open in the
  // asking window from one open elsewhere.
  return history_take(**history, *id, resume->value_or(true), call.request.window_label);
}

std::expected<json, std::string> history_forget_command(const ipc::Call& call) {
  auto history = ipc::state<History>(call, "history");
  if (!history) return std::unexpected(history.error());
  auto id = call.args.text("id");
  if (!id) return std::unexpected(id.error());
  (*history)->history_forget(*id);
  return nullptr;
}

std::expected<json, std::string> history_closed(const ipc::Call& call) {
  auto history = ipc::state<History>(call, "history");
  if (!history) return std::unexpected(history.error());
  auto tab = call.args.value("tab");
  if (!tab) return std::unexpected(tab.error());
  (*history)->record_closed_session(std::move(*tab), call.request.window_label);
  return nullptr;
}

std::expected<json, std::string> history_terminal_closed(const ipc::Call& call) {
  auto history = ipc::state<History>(call, "history");
  if (!history) return std::unexpected(history.error());
  auto session = call.args.text("session");
  if (!session) return std::unexpected(session.error());
  auto pane = call.args.value("pane");
  if (!pane) return std::unexpected(pane.error());
  // The one optional argument here: absent or null becomes JSON null, and the close is recorded
  // either way.
  json sandbox = present(call, "sandbox") ? call.request.args["sandbox"] : json(nullptr);
  (*history)->record_closed_terminal(*session, std::move(sandbox), std::move(*pane));
  return nullptr;
}

std::expected<json, std::string> history_claude_plan(const ipc::Call& call) {
  auto history = ipc::state<History>(call, "history");
  if (!history) return std::unexpected(history.error());
  auto since = call.args.number("sinceHours");
  if (!since) return std::unexpected(since.error());
  auto layout = call.args.text("layout");
  if (!layout) return std::unexpected(layout.error());
  std::optional<std::vector<std::string>> ids;
  if (present(call, "ids")) {
    auto list = call.args.texts("ids");
    if (!list) return std::unexpected(list.error());
    ids = std::move(*list);
  }
  // A layout other than "separate" passes false rather than failing. ids stays nullopt when the
  // call had none, which is distinct from an empty list.
  return claude_plan(**history, *layout == "separate", ids, false, *since);
}

std::expected<json, std::string> history_resume_in(const ipc::Call& call) {
  // The limit is the largest uint32, so the cast to a terminal number below can't drop bits.
  auto id = call.args.unsigned_int("id", std::numeric_limits<std::uint32_t>::max());
  if (!id) return std::unexpected(id.error());
  auto conversation = call.args.text("conversation");
  if (!conversation) return std::unexpected(conversation.error());
  // Only text that claude_resume_command accepts goes on to be typed into a terminal.
  auto command = claude_resume_command(*conversation);
  if (!command) return std::unexpected("not a Claude conversation id");
  auto ptys = call.app.state().get<terminals::Ptys>();
  const auto terminal = static_cast<std::uint32_t>(*id);
  auto record = ptys ? terminals::pty_lookup(*ptys, terminal) : std::nullopt;
  // A terminal of another window gets the same answer as one that doesn't exist, so a window can
  // only type into its own terminals.
  if (!record || record->window != call.request.window_label) {
    return std::unexpected("no such terminal in this window");
  }
  type_resume_when_settled(call.app, terminal, std::move(*command));
  return nullptr;
}

}  // namespace ot::session
