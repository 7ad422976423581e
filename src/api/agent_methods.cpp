// Every page method goes through the same steps in the same order, so a mode check or an
// approval can't be skipped by the route a request takes; the typing and Recent methods have
// their own files.
#include "api/agent_methods.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "api/agent_protocol.hpp"
#include "api/agent_recent.hpp"
#include "api/agent_typing.hpp"
#include "api/page_requests.hpp"
#include "api/typing_rules.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "terminals/ptys.hpp"
#include "terminals/terminal_hooks.hpp"
#include "vm/vm_spec.hpp"

namespace ot::api {
namespace {

using core::ascii_lower;

using nlohmann::json;

constexpr const char* kAppName = "Ombrel Terminal";
constexpr const char* kNoHomeNote =
    "Not running inside an Ombrel terminal (or it couldn't be verified): pass session / terminal "
    "ids explicitly.";
constexpr const char* kHomeNote =
    "You are running inside Ombrel terminal home_terminal (session home_session). Don't type "
    "into it; open helpers with create_terminal (no session = your own session), or leave out "
    "\"terminal\" in run_command.";
constexpr const char* kYoursNote = "you are running here: don't type into it";
constexpr const char* kTerminalMustBeId = "\"terminal\" must be a terminal id";

// The methods that page_method() carries to the page. A new one has to be added here as well, or
// dispatch_agent_method() answers that it is unknown.
bool is_page_method(const std::string& method) {
  return method == "create_session" || method == "create_terminal" || method == "rename" ||
         method == "focus" || method == "close" || method == "set_theme";
}

// Params that aren't an object, a missing key and a value that isn't a string all give the same
// empty result, so callers treat a wrongly typed member as left out.
std::optional<std::string> text_member(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts whole numbers from 0 to INT64_MAX. -1, 3.0 and 9223372036854775808 give nothing; the
// last would turn negative in the cast.
std::optional<std::int64_t> session_number(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  const auto n = value.get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return n;
}

// The labels of the open windows, read where the windows live.
std::vector<std::string> window_labels(ApiState& state) {
  shell::App* app = state.app();
  if (app == nullptr) return {};
  // Shared with the posted function, because the wait below may give up first. The function can
  // then still set its value on a promise that exists.
  auto labels = std::make_shared<std::promise<std::vector<std::string>>>();
  auto got = labels->get_future();
  state.run_on_main([app, labels] {
    std::vector<std::string> out;
    for (const auto& window : app->windows()) {
      if (window && window->alive()) out.push_back(window->label());
    }
    labels->set_value(std::move(out));
  });
  // A main thread that doesn't answer in time looks like no open windows, so list_sessions()
  // returns an empty list rather than an error.
  if (got.wait_for(kListTimeout) != std::future_status::ready) return {};
  return got.get();
}

std::optional<json> page_list(ApiState& state, const std::string& window) {
  auto answer =
      ask_page(state, window, kApiEvent,
               json{{"method", "list_sessions"}, {"params", json::object()}}, kListTimeout);
  // An empty result means the page gave no usable answer; a page without sessions gives an empty
  // array instead.
  if (!answer || !answer->is_array()) return std::nullopt;
  return *answer;
}

// Linux file names keep letter case; the id check still treats ABCDEF12 and abcdef12 as one VM,
// as a case-folding file system would.
bool vm_exists(shell::App* app, const std::string& id) {
  // An id that isn't one can't be joined into a path, and names no VM.
  if (app == nullptr || !vm::valid_vm_id(id)) return false;
  auto host = app->state().get<terminals::VmHost>();
  if (!host) return false;
  const std::string wanted = ascii_lower(id);
  if (host->knows_vm(wanted)) return true;
  std::error_code error;
  // Uses the error-code forms, so a missing or unreadable directory ends the loop instead of
  // throwing, and the id then counts as not existing.
  for (std::filesystem::directory_iterator it(host->vm_root() / "vms", error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = ascii_lower(it->path().filename().string());
    // A directory with ".new" at its end also takes the id: for "ABCDEF12" both "abcdef12" and
    // "abcdef12.new" match.
    if (name == wanted || name == wanted + ".new") return true;
  }
  return false;
}

json status(ApiState& state, const AgentConn& agent) {
  const auto home = live_home_terminal(state, agent);
  json helpers = json::array();
  json session = nullptr;
  json window = nullptr;
  if (home) {
    // Asks the page of the home window. If that gives no answer, home_terminal is still reported
    // while home_session and home_window stay null.
    if (auto held = terminal_session(state, home->terminal)) {
      window = held->first;
      session = held->second;
    }
    for (auto id : state.helper_terminals(home->terminal)) helpers.push_back(id);
  }
  return json{{"app", kAppName},
              {"version", core::app_version()},
              {"client", agent.client},
              {"program", agent.program},
              {"mode", mode_to_json(agent.mode)},
              {"home_terminal", home ? json(home->terminal) : json(nullptr)},
              {"home_session", session},
              {"home_window", window},
              {"helper_terminals", helpers},
              {"note", home ? kHomeNote : kNoHomeNote}};
}

json list_sessions(ApiState& state, const AgentConn& agent) {
  json all = json::array();
  for (const auto& label : window_labels(state)) {
    // A window whose page doesn't answer is left out, so one stuck page doesn't fail the whole
    // list.
    if (auto sessions = page_list(state, label)) {
      for (auto& session : *sessions) all.push_back(std::move(session));
    }
  }
  const auto home = live_home_terminal(state, agent);
  if (!home) return all;
  const auto helpers = state.helper_terminals(home->terminal);
  for (auto& session : all) {
    // Marks are put only on sessions of the window that holds the home terminal. Sessions
    // elsewhere, and entries of an unexpected shape, are returned as the page gave them.
    if (!session.is_object() || session.value("window", json()) != json(home->window)) continue;
    auto terminals = session.find("terminals");
    if (terminals == session.end() || !terminals->is_array()) continue;
    for (auto& terminal : *terminals) {
      if (!terminal.is_object()) continue;
      const auto id = terminal_id(terminal.value("terminal", json()));
      if (!id) continue;
      if (*id == home->terminal) {
        terminal["yours"] = true;
        terminal["note"] = kYoursNote;
        session["yours"] = true;
      } else if (std::ranges::find(helpers, *id) != helpers.end()) {
        // Helpers are terminals recorded by page_method() after this home terminal opened them in
        // its own session.
        terminal["opened_by_you"] = true;
      }
    }
  }
  return all;
}

// A sandbox-only agent may change only terminals that run in a sandbox.
std::expected<void, std::string> sandbox_terminal_check(ApiState& state, const AgentConn& agent,
                                                        const json& params) {
  if (!params.is_object()) return {};
  auto it = params.find("terminal");
  if (it == params.end() || it->is_null()) return {};
  const auto id = terminal_id(*it);
  if (!id) return std::unexpected(std::string(kTerminalMustBeId));
  std::optional<terminals::PtyRecord> record;
  if (shell::App* app = state.app()) {
    if (auto ptys = app->state().get<terminals::Ptys>()) record = terminals::pty_lookup(*ptys, *id);
  }
  // An id with no terminal behind it is refused with the same message as a terminal outside a
  // sandbox.
  if (!record || !record->sandboxed) {
    return std::unexpected(fmt::format(
        "{} may only change sandbox sessions (Ombrel \u203a Agent Access).", agent.client));
  }
  return {};
}

// The order matters. Defaults are filled in first, then the sandbox rules are applied, then the
// person is asked, and only then does the request go to the page. The rules and the question
// therefore see the params that are really sent; filling in afterwards would change a request
// already approved.
std::expected<json, std::string> page_method(ApiState& state, const AgentConn& agent,
                                             const std::string& method, json params) {
  if (method == "create_terminal") {
    auto filled = fill_create_terminal(state, agent, std::move(params));
    if (!filled) return std::unexpected(filled.error());
    params = std::move(*filled);
  }
  if (agent.mode == Mode::Sandbox) {
    if (method == "close" || method == "rename" || method == "create_terminal") {
      if (auto checked = sandbox_terminal_check(state, agent, params); !checked) {
        return std::unexpected(checked.error());
      }
    } else if (method == "create_session") {
      // The look-up is handed in as a function, which keeps the rules in wall_create_session()
      // free of the application object.
      auto walled = wall_create_session(
          agent.client, std::move(params),
          [app = state.app()](const std::string& id) { return vm_exists(app, id); });
      if (!walled) return std::unexpected(walled.error());
      params = std::move(*walled);
    }
  }
  // Read after filling in, so the question and the request both go to the window chosen by
  // fill_create_terminal().
  const auto window = text_member(params, "window");
  if (agent.mode == Mode::Ask) {
    const std::string request = method + " " + params.dump();
    // Counts code points, not bytes, so an "é" counts once although it takes two bytes in UTF-8.
    // Too long a request is refused rather than cut, since the person would otherwise approve a
    // part they can't see.
    if (core::code_points(request).size() > kAskModeLimit) {
      return std::unexpected(fmt::format(
          "ask mode: this request is longer than {} characters and can't be shown whole for "
          "approval.",
          kAskModeLimit));
    }
    auto allowed = ask_person(state, agent, window,
                              json{{"kind", "action"}, {"action", approval_text(request)}});
    if (!allowed) return std::unexpected(allowed.error());
  }
  auto result = forward_to_page(state, agent, window, method, params, kForwardTimeout);
  if (!result) return result;
  // The page reports which window holds the focused item; the window itself is then brought
  // forward from here.
  if (method == "focus" && result->is_object()) {
    if (auto label = text_member(*result, "window")) raise_window(state, *label);
  }
  // For create_terminal, keep_focus is present only when fill_create_terminal() found that the
  // terminal goes into the agent's own session. The new terminal is then remembered as a helper,
  // which status() and list_sessions() report.
  if (params.is_object() && params.contains("keep_focus") && result->is_object()) {
    const auto home = live_home_terminal(state, agent);
    const auto made = terminal_id(result->value("terminal", json()));
    if (home && made) state.remember_helper_terminal(home->terminal, *made);
  }
  return result;
}

}  // namespace

// Looked up again on each call, because the terminal verified at hello may have closed since. The
// window comes from the current record, not from the time of the hello.
std::optional<HomeTerminal> live_home_terminal(ApiState& state, const AgentConn& agent) {
  if (!agent.home_terminal) return std::nullopt;
  auto shell = state.lookup_terminal(*agent.home_terminal);
  if (!shell) return std::nullopt;
  return HomeTerminal{shell->window, *agent.home_terminal};
}

// Method names are matched exactly, and an unmatched one is answered with an error. status and the
// listing and reading methods don't pass through page_method(), so its mode checks and questions
// don't apply to them on this route.
std::expected<json, std::string> dispatch_agent_method(ApiState& state, const AgentConn& agent,
                                                       const std::string& method,
                                                       const json& params) {
  if (method == "status") return status(state, agent);
  if (method == "list_sessions") return list_sessions(state, agent);
  if (is_page_method(method)) return page_method(state, agent, method, params);
  if (method == "send_input") return send_input(state, agent, params);
  if (method == "run_command") return run_command(state, agent, params);
  if (method == "read_terminal") return read_terminal(state, params);
  if (method == "list_recent_sessions") return list_recent_sessions(state, params);
  if (method == "reopen_session" || method == "resume_claude_sessions") {
    return reopen_for_agent(state, agent, method, params);
  }
  return std::unexpected("unknown method: " + method);
}

// Picks the session in this order: the one named, the one holding the named terminal, the agent's
// own. With none of these it is an error.
std::expected<json, std::string> fill_create_terminal(ApiState& state, const AgentConn& agent,
                                                      json params) {
  if (!params.is_object()) params = json::object();
  std::optional<std::pair<std::string, std::int64_t>> own;
  if (auto home = live_home_terminal(state, agent)) own = terminal_session(state, home->terminal);
  auto session = params.find("session");
  // A null session counts as left out. Session and window are then set together from one look-up,
  // replacing any window the agent gave, so the two can't disagree.
  if (session == params.end() || session->is_null()) {
    if (auto id = terminal_id(params.value("terminal", json()))) {
      auto held = terminal_session(state, *id);
      if (!held) return std::unexpected(fmt::format("no terminal {}", *id));
      params["session"] = held->second;
      params["window"] = held->first;
    } else if (own) {
      params["session"] = own->second;
      params["window"] = own->first;
    } else {
      return std::unexpected(std::string("missing \"session\" (a session id from list_sessions)"));
    }
  }
  // Drops a value sent by the agent, so that keep_focus below reflects this function's own
  // finding.
  params.erase("keep_focus");
  // Say the agent's own session is 3 in window "main". Session 3 without a window, or with "main",
  // gets window "main" and keep_focus; session 3 with window "w2" is left as it is, because it
  // doesn't name the agent's own window.
  if (own && session_number(params["session"]) == own->second) {
    auto window = params.find("window");
    if (window == params.end() || !window->is_string() || *window == json(own->first)) {
      params["window"] = own->first;
      params["keep_focus"] = true;
    }
  }
  return params;
}

// The terminal's record tells its window, and that window's page tells which session holds it. The
// result is empty when the terminal is unknown, the page doesn't answer, no session lists the
// terminal, or the session's number isn't valid.
std::optional<std::pair<std::string, std::int64_t>> terminal_session(ApiState& state,
                                                                     std::uint32_t terminal) {
  shell::App* app = state.app();
  if (app == nullptr) return std::nullopt;
  auto ptys = app->state().get<terminals::Ptys>();
  auto record = ptys ? terminals::pty_lookup(*ptys, terminal) : std::nullopt;
  if (!record) return std::nullopt;
  auto sessions = page_list(state, record->window);
  if (!sessions) return std::nullopt;
  for (const auto& session : *sessions) {
    if (!session.is_object()) continue;
    auto terminals = session.find("terminals");
    if (terminals == session.end() || !terminals->is_array()) continue;
    const bool holds = std::ranges::any_of(*terminals, [&](const json& t) {
      return t.is_object() && terminal_id(t.value("terminal", json())) == terminal;
    });
    if (!holds) continue;
    auto number = session_number(session.value("session", json()));
    if (!number) return std::nullopt;
    return std::pair{record->window, *number};
  }
  return std::nullopt;
}

// Rewrites the sandbox settings rather than refusing them: what a sandbox-only agent may not
// choose is overwritten whatever it sent. Refused outright are a request without a sandbox object
// and one that names an existing VM.
std::expected<json, std::string> wall_create_session(
    const std::string& client, json params,
    const std::function<bool(const std::string&)>& vm_exists) {
  if (!params.is_object() || !params.contains("sandbox") || !params["sandbox"].is_object()) {
    return std::unexpected(
        fmt::format("{} may only create sandbox sessions (pass \"sandbox\": {{\u2026}}).", client));
  }
  json& sandbox = params["sandbox"];
  sandbox["protectSecrets"] = true;
  sandbox["keychain"] = false;
  // Shares stay but become read-only. A value that isn't an array is replaced by an empty one, and
  // a missing member stays missing.
  if (auto shares = sandbox.find("shares"); shares != sandbox.end()) {
    if (shares->is_array()) {
      for (auto& share : *shares) {
        if (share.is_object()) share["rw"] = false;
      }
    } else {
      *shares = json::array();
    }
  }
  // VM requests return from this branch, so the home settings further down are applied to the
  // other kinds only.
  if (sandbox.value("kind", json()) == json("vm")) {
    auto id = sandbox.find("id");
    // An id that isn't a string can't be checked against existing VMs, so it is removed and the
    // request goes on as one without an id.
    if (id != sandbox.end() && !id->is_string()) {
      sandbox.erase("id");
    } else if (id != sandbox.end() && vm_exists(id->get<std::string>())) {
      return std::unexpected(fmt::format(
          "{} may only create new Linux VMs: \"id\" names an existing VM. Leave \"id\" out to get "
          "a new one.",
          client));
    }
    return params;
  }
  const json home = sandbox.value("home", json());
  const bool absent = !sandbox.contains("home");
  // An explicit "home" wins over the two other members. Without it, "hideRest": true or
  // "wholeHome": false gives "pick"; "home": "read" with "hideRest": true gives "read", and an
  // unknown value such as "write" also falls back to "read".
  const bool pick =
      home == json("pick") || (absent && (sandbox.value("wholeHome", json()) == json(false) ||
                                          sandbox.value("hideRest", json()) == json(true)));
  sandbox["home"] = pick ? "pick" : "read";
  // Its meaning has been folded into "home" above, so the page doesn't get two settings that could
  // disagree.
  sandbox.erase("wholeHome");
  sandbox.erase("kind");
  sandbox.erase("id");
  return params;
}

std::expected<void, std::string> ask_person(ApiState& state, const AgentConn& agent,
                                            const std::optional<std::string>& window,
                                            json payload) {
  // Set here from the agent approved at hello, replacing anything under these names in the
  // payload, so the question names the real asker.
  payload["client"] = agent.client;
  payload["program"] = agent.program;
  auto answer = ask_page(state, window, kApproveEvent, std::move(payload), kApprovalTimeout);
  if (!answer) return std::unexpected(answer.error());
  // Only the JSON value true allows. A missing member, the string "true" or the number 1 is a
  // denial.
  if (answer->is_object() && answer->value("allow", json()) == json(true)) return {};
  return std::unexpected(std::string(kPersonDenied));
}

// Adds the agent's name and mode to the request, and returns the page's answer or error unchanged.
std::expected<json, std::string> forward_to_page(ApiState& state, const AgentConn& agent,
                                                 const std::optional<std::string>& window,
                                                 const std::string& method, json params,
                                                 std::chrono::milliseconds timeout) {
  json payload = {{"method", method},
                  {"params", std::move(params)},
                  {"client", agent.client},
                  {"mode", mode_to_json(agent.mode)}};
  return ask_page(state, window, kApiEvent, std::move(payload), timeout);
}

void raise_window(ApiState& state, const std::string& label) {
  shell::App* app = state.app();
  if (app == nullptr) return;
  // Windows are handled on the main thread. The label is captured by value because this function
  // may return before the posted one runs, and the window is looked up there since it may have
  // closed meanwhile.
  state.run_on_main([app, label] {
    if (auto window = app->window(label); window && window->alive()) {
      window->unminimize();
      window->show();
      window->focus();
    }
  });
}

}  // namespace ot::api
