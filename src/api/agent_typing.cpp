// Nothing is typed until every check has passed; after that, each step reports what it saw
// rather than guessing, so an agent can always tell whether its text reached the shell.
#include "api/agent_typing.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "api/agent_methods.hpp"
#include "api/agent_protocol.hpp"
#include "api/page_requests.hpp"
#include "api/terminal_text.hpp"
#include "api/typing_rules.hpp"
#include "api/wait_ready.hpp"
#include "cmdlog/command_log.hpp"
#include "core/platform_text.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "terminals/shell_choice.hpp"

namespace ot::api {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pause comes before each look at the output, so even an instant command takes at least this
// long to answer.
constexpr auto kPoll = 60ms;
constexpr auto kBusyGrace = 300ms;
constexpr auto kBusyRecheck = 10ms;
constexpr const char* kMissingTerminal = "missing \"terminal\" (a terminal id from list_sessions)";
constexpr const char* kOwnTerminal =
    "that's the terminal you're running in: typing there would go into your own session. Use "
    "create_terminal to get a sibling terminal (or leave out \"terminal\" and Ombrel picks one "
    "for you).";
constexpr const char* kGone = "terminal is gone";
constexpr const char* kStoppedNote =
    "the command line was stopped before it finished (for example with Ctrl-C)";
constexpr const char* kClosedNote = "the terminal closed before the command finished";
constexpr const char* kRunningNote =
    "still running; use read_terminal to check later or send_input with \"\\u0003\" to stop it";

// Null when there is no app, so each caller tests the pointer before using it.
std::shared_ptr<terminals::Ptys> registry(ApiState& state) {
  shell::App* app = state.app();
  return app ? app->state().get<terminals::Ptys>() : nullptr;
}

std::shared_ptr<cmdlog::CommandLog> command_log(ApiState& state) {
  shell::App* app = state.app();
  return app ? app->state().get<cmdlog::CommandLog>() : nullptr;
}

std::optional<terminals::PtyRecord> lookup(ApiState& state, std::uint32_t terminal) {
  auto ptys = registry(state);
  return ptys ? terminals::pty_lookup(*ptys, terminal) : std::nullopt;
}

// The one-element list limits the question to this terminal. With no registry the answer is "not
// busy".
bool busy(ApiState& state, std::uint32_t terminal) {
  auto ptys = registry(state);
  return ptys &&
         !terminals::ptys_busy(*ptys, std::nullopt, std::vector<std::uint32_t>{terminal}).empty();
}

// The long form ends with a subshell that gives the shell its status back; it may still be in
// the foreground a moment after the completion record was read. A terminal found busy is looked
// at again for a little while before the agent is told so.
bool busy_for_a_while(ApiState& state, std::uint32_t terminal) {
  // The terminal is looked at before the clock, so an idle one returns at once without sleeping,
  // and a busy one is looked at about every 10 ms until 300 ms have passed.
  const auto until = Clock::now() + kBusyGrace;
  while (busy(state, terminal)) {
    if (Clock::now() >= until) return true;
    std::this_thread::sleep_for(kBusyRecheck);
  }
  return false;
}

void settle(ApiState& state, std::uint32_t terminal) {
  if (shell::App* app = state.app()) wait_ready(*app, state, terminal);
}

// False covers both a missing registry and a failed pty_send; the callers report either one as
// kGone.
bool send(ApiState& state, std::uint32_t terminal, std::string_view bytes) {
  auto ptys = registry(state);
  return ptys && terminals::pty_send(*ptys, terminal, bytes);
}

}  // namespace

// A named terminal wins, then a remembered helper, then a newly opened one. Whether a named id
// exists isn't checked here; approve_typing does that. A null "terminal" counts as left out.
std::expected<std::uint32_t, std::string> target_terminal(ApiState& state, const AgentConn& agent,
                                                          const json& params, TypingMethod method) {
  const auto home = live_home_terminal(state, agent);
  if (params.is_object()) {
    if (auto it = params.find("terminal"); it != params.end() && !it->is_null()) {
      const auto id = terminal_id(*it);
      if (!id) return std::unexpected(std::string("\"terminal\" must be a terminal id"));
      if (home && *id == home->terminal) return std::unexpected(std::string(kOwnTerminal));
      settle(state, *id);
      return *id;
    }
  }
  // Helpers are kept per home terminal, so without a home there is nothing to choose from and the
  // agent has to name one.
  if (!home) return std::unexpected(std::string(kMissingTerminal));
  std::optional<std::uint32_t> chosen;
  const auto helpers = state.helper_terminals(home->terminal);
  if (method == TypingMethod::SendInput) {
    // The last entry is the helper chosen most recently. It is taken even when busy, because input
    // may be meant for the program running in it.
    if (!helpers.empty()) chosen = helpers.back();
  } else {
    // A command needs a free shell, so helpers are tried from newest to oldest. With helpers 4, 7,
    // 9 where 9 is busy and 7 is idle, 7 is chosen and 4 is never looked at.
    for (auto it = helpers.rbegin(); it != helpers.rend() && !chosen; ++it) {
      settle(state, *it);
      if (!busy(state, *it)) chosen = *it;
    }
  }
  if (!chosen) {
    auto opened = dispatch_agent_method(state, agent, "create_terminal", json::object());
    if (!opened) return std::unexpected(opened.error());
    // value() throws on anything but an object, hence the test first. An answer without a usable
    // id leaves chosen empty and ends in the error below.
    if (opened->is_object()) chosen = terminal_id(opened->value("terminal", json()));
    if (!chosen) return std::unexpected(std::string("couldn't open a helper terminal"));
  }
  settle(state, *chosen);
  // This moves the choice to the end of the list, so a following send_input without "terminal"
  // lands where the last run_command went. Named terminals return earlier and are not remembered.
  state.remember_helper_terminal(home->terminal, *chosen);
  return *chosen;
}

std::expected<terminals::PtyRecord, std::string> approve_typing(ApiState& state,
                                                                const AgentConn& agent,
                                                                std::uint32_t terminal,
                                                                const std::string& action) {
  // This record is a snapshot from before the person is asked. The terminal may close while they
  // decide, so callers still have to check the result of send.
  auto record = lookup(state, terminal);
  if (!record || !record->tail) return std::unexpected(fmt::format("no terminal {}", terminal));
  if (agent.mode == Mode::Sandbox && !record->sandboxed) {
    return std::unexpected(
        fmt::format("{} may only type in sandbox sessions (Ombrel Terminal \u203a Agent Access, "
                    "{}).",
                    agent.client, core::platform_text(core::Text::AgentAccessKey)));
  }
  if (agent.mode == Mode::Ask) {
    auto allowed = ask_person(state, agent, record->window,
                              json{{"kind", "action"}, {"terminal", terminal}, {"action", action}});
    if (!allowed) return std::unexpected(allowed.error());
  }
  // Reached only once the mode checks have passed, and before the caller types anything, so a
  // refused action leaves no activity tag.
  emit_agent_activity(state, record->window,
                      json{{"terminal", terminal}, {"client", agent.client}, {"action", action}});
  return *record;
}

void emit_agent_activity(ApiState& state, const std::string& window, json payload) {
  shell::App* app = state.app();
  if (app == nullptr) return;
  // The lambda owns its copies of window and payload because it may run after this function has
  // returned.
  state.run_on_main([app, window, payload = std::move(payload)] {
    app->emit_to(window, "agent-activity", payload);
  });
}

std::expected<json, std::string> send_input(ApiState& state, const AgentConn& agent,
                                            const json& params) {
  auto terminal = target_terminal(state, agent, params, TypingMethod::SendInput);
  if (!terminal) return std::unexpected(terminal.error());
  auto text = params.find("text");
  // find() gives end() when params isn't an object, so this return also keeps the value() call
  // below from throwing.
  if (text == params.end() || !text->is_string()) {
    return std::unexpected(std::string("missing \"text\""));
  }
  // Only the JSON value true presses Return; a missing field, 1 or the string "true" does not.
  const bool enter = params.value("enter", json()) == json(true);
  const std::string typed = text->get<std::string>();
  if (agent.mode == Mode::Ask) {
    if (auto refused = ask_mode_text_error(typed)) return std::unexpected(*refused);
  }
  const std::string verb = enter ? "type, then press Return" : "type";
  auto record = approve_typing(state, agent, *terminal, verb + ": " + approval_text(typed));
  if (!record) return std::unexpected(record.error());
  // Return is sent as a carriage return, so "ls" with enter becomes "ls\r".
  const std::string bytes = enter ? typed + "\r" : typed;
  if (auto log = command_log(state)) log->note_typed(*terminal, agent.client, bytes);
  if (!send(state, *terminal, bytes)) return std::unexpected(std::string(kGone));
  return json{{"ok", true}, {"terminal", *terminal}};
}

// Types the command together with a random marker, then polls the terminal's output until the
// marker comes back with a status, the line is found stopped, the terminal closes or the time runs
// out. The last two are successful answers with "finished" false, not errors.
std::expected<json, std::string> run_command(ApiState& state, const AgentConn& agent,
                                             const json& params) {
  auto terminal = target_terminal(state, agent, params, TypingMethod::RunCommand);
  if (!terminal) return std::unexpected(terminal.error());
  auto given = params.find("command");
  if (given == params.end() || !given->is_string()) {
    return std::unexpected(std::string("missing \"command\""));
  }
  const std::string command = given->get<std::string>();
  // A line break would enter the first part on its own, and one marker could no longer stand for
  // the whole command.
  if (command.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(std::string("one line per command (join with ; or &&)"));
  }
  const auto timeout = run_timeout(params.value("timeout_s", json()));
  // In a busy terminal the line would go to the running program instead of the shell.
  if (busy_for_a_while(state, *terminal)) {
    return std::unexpected(std::string(
        "that terminal is busy running a program; use send_input, or another terminal"));
  }
  // Only a terminal with neither shell integration nor a VM depends on its shell's name here. If
  // the lookup finds nothing, the check is skipped and approve_typing reports the missing
  // terminal.
  if (auto found = lookup(state, *terminal); found && !found->vm_terminal && !found->integrated) {
    const std::string shell = terminals::shell_basename(found->program);
    if (!posix_shell_name(shell)) {
      return std::unexpected(fmt::format(
          "run_command can't tell when a command finishes in {} (no Ombrel shell integration); "
          "use send_input and read_terminal",
          shell));
    }
  }
  if (agent.mode == Mode::Ask) {
    if (auto refused = ask_mode_text_error(command)) return std::unexpected(*refused);
  }
  auto record = approve_typing(state, agent, *terminal, "run: " + approval_text(command));
  if (!record) return std::unexpected(record.error());
  auto log = command_log(state);
  // The log gets the command as the agent wrote it, without the marker added below.
  if (log) log->note_typed(*terminal, agent.client, command);

  // A fresh marker for each run keeps a status left in the output by an earlier command from being
  // taken for this one.
  const std::string marker = core::random_hex(6);
  // The position has to be read before sending; taken afterwards, it could lie past the output of
  // a quick command, and the loop would never see its status.
  const std::uint64_t start = record->tail->total();
  // An integrated terminal outside a VM gets the short form; a VM terminal gets the long form even
  // when it is integrated.
  const bool short_form = record->integrated && !record->vm_terminal;
  if (!send(state, *terminal, typed_command_line(command, marker, short_form) + "\r")) {
    return std::unexpected(std::string(kGone));
  }
  // For a marker of "a1b2" this is the escape character followed by "]7337;ot-done;a1b2;", and the
  // status is looked for by that prefix.
  const std::string prefix = "\x1b]7337;ot-done;" + marker + ";";
  const std::optional<std::string> token = log ? log->token(*terminal) : std::nullopt;
  // The clock starts after approval and sending, so the time a person takes to decide doesn't
  // count against the command.
  const auto deadline = Clock::now() + timeout;
  const json id = *terminal;
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    // Everything since start is read again on each pass, so a status or a UTF-8 character cut in
    // half by one read is whole in a later one. The positions found below are offsets into this
    // converted text, not into the raw bytes.
    const std::string text = core::to_utf8_lossy(record->tail->copy_since(start).bytes);
    // The finished status is tried before the closed and time-out checks, so a command that
    // completed during the last pause is still reported with its exit code.
    if (auto done = find_done_status(text, prefix)) {
      return json{
          {"terminal", id},
          {"exit_code", done->status},
          {"output", command_output(std::string_view(text).substr(0, done->position), marker)}};
    }
    if (auto stopped = find_stopped_status(token, text)) {
      return json{
          {"terminal", id},
          {"exit_code", stopped->status},
          {"output", command_output(std::string_view(text).substr(0, stopped->position), marker)},
          {"note", kStoppedNote}};
    }
    if (!lookup(state, *terminal)) {
      return json{{"terminal", id},
                  {"finished", false},
                  {"terminal_closed", true},
                  {"output_so_far", command_output(text, marker)},
                  {"note", kClosedNote}};
    }
    // Running out of time only ends the waiting: nothing is sent to the terminal, and the command
    // keeps running.
    if (Clock::now() > deadline) {
      return json{{"terminal", id},
                  {"finished", false},
                  {"output_so_far", command_output(text, marker)},
                  {"note", kRunningNote}};
    }
  }
}

std::expected<json, std::string> read_terminal(ApiState& state, const json& params) {
  // There is no fallback to a helper here; the terminal has to be named.
  const auto terminal =
      params.is_object() ? terminal_id(params.value("terminal", json())) : std::nullopt;
  if (!terminal) return std::unexpected(std::string(kMissingTerminal));
  const std::size_t lines =
      read_line_count(params.is_object() ? params.value("lines", json()) : json());
  auto record = lookup(state, *terminal);
  if (!record || !record->tail) return std::unexpected(std::string("no such terminal"));
  // Reading starts from position 0, and the text is made plain before its last lines are taken.
  const std::string bytes = record->tail->copy_since(0).bytes;
  return json{{"terminal", *terminal}, {"text", last_lines(plain_text(bytes), lines)}};
}

}  // namespace ot::api
