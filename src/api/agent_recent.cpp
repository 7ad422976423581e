// The planning is Recent's own (the same plans the page's Reopen and Resume use); what this
// adds is the agent's mode, one approval for the whole operation, and the typing of the resume
// commands once each reopened shell is ready.
#include "api/agent_recent.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "api/agent_methods.hpp"
#include "api/agent_typing.hpp"
#include "api/typing_rules.hpp"
#include "api/wait_ready.hpp"
#include "cmdlog/command_log.hpp"
#include "session/claude_code.hpp"
#include "session/claude_plan.hpp"
#include "session/history_listing.hpp"
#include "terminals/ptys.hpp"

namespace ot::api {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kOpenTimeout{60};
constexpr double kDefaultResumeHours = 48;
constexpr const char* kNothingToOpen =
    "nothing to open: no remembered Claude conversation in that time (see list_recent_sessions)";
constexpr const char* kAlreadyOpenNote =
    "its Linux VM is already open in this session, so it was brought to the front instead of "
    "opened twice";

// Null while there is no app or it holds no history; callers turn that into an error for the
// agent.
std::shared_ptr<session::History> history_of(ApiState& state) {
  shell::App* app = state.app();
  return app ? app->state().get<session::History>() : nullptr;
}

// Lets replies copy optional members of a page's answer without a check at each use: a missing
// member, or an object that isn't one, becomes null.
json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Searches each planned session's JSON text, so a "resume" member counts at whatever depth the
// plan nests it. The compact dump puts no space before or after the colon, which the search relies
// on. Quotes inside string values are escaped, so a title or path containing the same text doesn't
// count.
std::size_t count_resumes(const json& plan) {
  std::size_t count = 0;
  for (const auto& session : plan) {
    const std::string text = session.dump();
    for (std::size_t at = text.find("\"resume\":"); at != std::string::npos;
         at = text.find("\"resume\":", at + 1)) {
      ++count;
    }
  }
  return count;
}

// The focus_vm path: the closed session's VM runs in a window already.
std::expected<json, std::string> bring_forward(ApiState& state, const AgentConn& agent,
                                               const std::string& vm, const std::string& window) {
  auto answer =
      forward_to_page(state, agent, window, "focus_vm", json{{"id", vm}}, kForwardTimeout);
  if (!answer) return std::unexpected(answer.error());
  // Raised after the page has accepted focus_vm, so a failed request leaves the windows as they
  // were.
  raise_window(state, window);
  json sessions = json::array({{{"session", member_or_null(*answer, "session")},
                                {"window", member_or_null(*answer, "window")},
                                {"name", member_or_null(*answer, "name")}}});
  json terminals = member_or_null(*answer, "terminals");
  // The same three members as a normal reopen, so an agent can read both replies alike;
  // already_open and the note tell them apart.
  return json{{"sessions", sessions},
              {"terminals", terminals.is_null() ? json::array() : terminals},
              {"skipped", json::array()},
              {"already_open", true},
              {"note", kAlreadyOpenNote}};
}

// The resume command typed into one reopened terminal; false when it was left out.
bool type_resume(ApiState& state, const AgentConn& agent, std::uint32_t terminal,
                 const std::string& command) {
  shell::App* app = state.app();
  if (app == nullptr) return false;
  auto ptys = app->state().get<terminals::Ptys>();
  auto record = ptys ? terminals::pty_lookup(*ptys, terminal) : std::nullopt;
  // The terminal may have closed since the page reported it, and a sandbox-only agent must not
  // have a command run in a terminal outside a sandbox.
  if (!record || (agent.mode == Mode::Sandbox && !record->sandboxed)) return false;
  // The person's window hears of the command before the wait, which can hold this thread for a
  // while.
  emit_agent_activity(
      state, record->window,
      json{{"terminal", terminal}, {"client", agent.client}, {"action", "run: " + command}});
  wait_ready(*app, state, terminal);
  // Noted before the bytes are sent, so the log already knows which agent typed the command when
  // the shell starts it.
  if (auto log = app->state().get<cmdlog::CommandLog>()) {
    log->note_typed(terminal, agent.client, command);
  }
  (void)terminals::pty_send(*ptys, terminal, command + "\r");
  return true;
}

}  // namespace

// to_chars without a precision gives the fewest digits that read back as the same double, at most
// 24 characters, so the buffer has room to spare.
std::string shortest_hours(double hours) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, hours);
  if (error != std::errc()) return fmt::format("{}", hours);
  return std::string(buffer, end);
}

std::expected<json, std::string> list_recent_sessions(ApiState& state, const json& params) {
  auto history = history_of(state);
  if (!history) return std::unexpected(std::string("Recent isn't available"));
  std::optional<double> since;
  bool claude_only = false;
  if (params.is_object()) {
    if (auto it = params.find("since_hours"); it != params.end() && it->is_number()) {
      // A since_hours that is missing or not a number leaves the listing without a time limit from
      // the agent.
      since = it->get<double>();
    }
    // Needs the JSON value true itself; 1 or "true" counts as false.
    claude_only = params.value("claude_only", json()) == json(true);
  }
  return session::history_listing(*history, since, claude_only);
}

// Both methods first build a plan of tabs, then share one path: ask the person if the mode needs
// it, have a page open the tabs, and type the resume commands into the terminals it reports.
// Nothing is opened or typed before the plan is complete and allowed.
std::expected<json, std::string> reopen_for_agent(ApiState& state, const AgentConn& agent,
                                                  const std::string& method, const json& params) {
  auto history = history_of(state);
  if (!history) return std::unexpected(std::string("Recent isn't available"));
  const bool sandbox_only = agent.mode == Mode::Sandbox;
  json plan = json::array();
  json skipped = json::array();
  std::string description;
  std::optional<std::string> reopened_id;

  if (method == "reopen_session") {
    auto id = params.is_object() ? params.find("id") : params.end();
    if (!params.is_object() || id == params.end() || !id->is_string()) {
      return std::unexpected(std::string(
          "missing \"id\" (from list_recent_sessions, or \"last\" for the sessions open at the "
          "last quit)"));
    }
    const std::string entry = id->get<std::string>();
    // A VM that already runs in a window is brought forward instead of planned, so the same VM
    // isn't opened a second time.
    if (auto open = session::history_find_entry(*history, entry, std::nullopt)) {
      return bring_forward(state, agent, open->first, open->second);
    }
    // Resuming is the default: a missing value, or one that isn't exactly false, leaves it on.
    const bool resume = params.value("resume_claude", json()) != json(false);
    // The planner is told about sandbox-only mode, so the limit shapes the plan itself as well as
    // the typing later.
    auto planned = session::reopen_plan(*history, entry, resume, sandbox_only);
    if (!planned) return std::unexpected(planned.error());
    for (auto& tab : *planned) plan.push_back(std::move(tab));
    description = "reopen closed session " + entry;
    reopened_id = entry;
  } else {
    double hours = kDefaultResumeHours;
    bool separate = false;
    if (params.is_object()) {
      if (auto it = params.find("since_hours"); it != params.end() && it->is_number()) {
        hours = it->get<double>();
      }
      if (auto it = params.find("layout"); it != params.end() && it->is_string()) {
        // An unknown layout name is refused, while a layout that isn't a string is ignored and
        // gives one session.
        if (*it != "one_session" && *it != "separate") {
          return std::unexpected(std::string("layout must be \"one_session\" or \"separate\""));
        }
        separate = *it == "separate";
      }
    }
    json planned = session::claude_plan(*history, separate, std::nullopt, sandbox_only, hours);
    // Both lists start as empty arrays and are replaced by arrays alone, so the code below can
    // count and return them without checking again.
    if (planned.contains("tabs") && planned["tabs"].is_array()) plan = planned["tabs"];
    if (planned.contains("skipped") && planned["skipped"].is_array()) skipped = planned["skipped"];
    description = "resume the Claude conversations of the last " + shortest_hours(hours) + " h";
  }

  // Comes before the approval, so the person isn't asked about an operation that would open
  // nothing. The skipped list still goes back to the agent.
  if (plan.empty()) {
    return json{{"sessions", json::array()},
                {"terminals", json::array()},
                {"skipped", skipped},
                {"note", kNothingToOpen}};
  }
  // One question covers the whole plan. Two sessions with three conversations read "resume the
  // Claude conversations of the last 48 h: 2 session(s), running claude --resume in 3
  // terminal(s)".
  if (agent.mode == Mode::Ask) {
    const std::string action =
        fmt::format("{}: {} session(s), running claude --resume in {} terminal(s)", description,
                    plan.size(), count_resumes(plan));
    auto allowed =
        ask_person(state, agent, std::nullopt, json{{"kind", "action"}, {"action", action}});
    if (!allowed) return std::unexpected(allowed.error());
  }
  // The tabs open in the window of the agent's home terminal while that still runs; otherwise no
  // window is named.
  std::optional<std::string> window;
  if (auto home = live_home_terminal(state, agent)) window = home->window;
  auto opened =
      forward_to_page(state, agent, window, "open_tabs", json{{"tabs", plan}}, kOpenTimeout);
  if (!opened) return std::unexpected(opened.error());
  // The entry leaves the history once the page has opened it, so a failed or refused attempt can
  // be repeated. "last" names a set of sessions rather than one entry, so there is nothing to
  // remove under it.
  if (reopened_id && *reopened_id != "last") history->history_remove(*reopened_id);

  json sessions = json::array();
  json terminals = json::array();
  if (opened->is_array()) {
    for (const auto& session : *opened) {
      // The page's answer is checked piece by piece: a malformed session or terminal is passed
      // over and the rest still reach the agent.
      if (!session.is_object()) continue;
      sessions.push_back({{"session", member_or_null(session, "session")},
                          {"window", member_or_null(session, "window")},
                          {"name", member_or_null(session, "name")}});
      const json list = member_or_null(session, "terminals");
      if (!list.is_array()) continue;
      for (const auto& t : list) {
        const auto id = terminal_id(member_or_null(t, "terminal"));
        if (!id) continue;
        json entry = {{"terminal", *id},
                      {"session", member_or_null(session, "session")},
                      {"cwd", member_or_null(t, "cwd")}};
        const json resume = member_or_null(t, "resume");
        // A terminal without a resume string, or with one that yields no command, is still listed,
        // but nothing is typed into it.
        const auto command = resume.is_string()
                                 ? session::claude_resume_command(resume.get<std::string>())
                                 : std::nullopt;
        if (command) {
          // Each terminal is waited for and typed into before the next one. If typing was left
          // out, the terminal is also left out of the reply, so a listed conversation is one whose
          // command was sent on.
          if (!type_resume(state, agent, *id, *command)) continue;
          entry["conversation"] = resume;
          entry["command"] = *command;
        }
        terminals.push_back(std::move(entry));
      }
    }
  }
  return json{{"sessions", sessions}, {"terminals", terminals}, {"skipped", skipped}};
}

}  // namespace ot::api
