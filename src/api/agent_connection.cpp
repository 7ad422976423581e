/*
 * Runs one agent connection from identifying the connecting process to closing the socket. Bytes
 * from the socket are gathered into lines, a line is parsed into an id, a method and params, and
 * the reply goes back under the same id. A hello has to succeed first: it checks the token, the
 * process and the policy, may wait for the person's decision, and leaves behind the agent that
 * later requests speak for. Later requests read the shared policy again before they are passed on,
 * so a changed mode or a removed approval counts from the next request. A change in the shared
 * state's generation ends the connection.
 */
#include "api/agent_connection.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "api/agent_protocol.hpp"
#include "api/agents_file.hpp"
#include "api/agents_status.hpp"
#include "api/page_requests.hpp"
#include "core/clock.hpp"
#include "core/json_bounded.hpp"
#include "core/platform_text.hpp"
#include "core/utf8.hpp"
#include "terms/terms_flag.hpp"

namespace ot::api {
namespace {

constexpr const char* kSwitchedOffLine = "Agent access was switched off in Ombrel Terminal.";
constexpr const char* kNotSetUp =
    "Ombrel Terminal hasn't been set up yet. Open it and agree to the terms first.";
constexpr const char* kInvalidJson = "invalid JSON";
constexpr const char* kSayHello = "say hello first (with the token from api.token)";
constexpr const char* kBadToken = "bad token";
constexpr const char* kUnverified =
    "Ombrel Terminal couldn't verify which program is asking (it changed while connecting). "
    "Access denied.";
constexpr const char* kBlocked =
    "This agent is blocked in Ombrel Terminal (Agent Access \u203a Blocked agents).";
constexpr const char* kDenied = "Access denied in Ombrel Terminal.";
constexpr const char* kOffLater = "Agent access is switched off in Ombrel Terminal.";
constexpr const char* kRemoved = "This client's access was removed in Ombrel Terminal.";
constexpr std::chrono::seconds kWriteTimeout{10};
// The most one read takes, not a limit on a line: the reader joins chunks until a line is whole.
constexpr std::size_t kReadChunk = 8192;
// The connecting process and 63 of its ancestors.
constexpr int kMaxHomeWalk = 64;

// Names the key that opens the panel where access is switched back on.
std::string off_at_hello() {
  return fmt::format("Agent access is switched off in Ombrel Terminal (Agent Access, {}).",
                     core::platform_text(core::Text::AgentAccessKey));
}

// Time left until a deadline, at least 1 ms.
std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
  // Rounds up, so a wait doesn't end just before its deadline: 2.3 ms left gives 3 ms. A deadline
  // already past gives 1 ms instead of a negative wait.
  return std::max(
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
      std::chrono::milliseconds(1));
}

// Names the tool by the last part of its path: "/usr/bin/make" gives "make", a name without a
// slash stays whole, and a path that is empty or ends in a slash gives "this tool".
std::string build_tool_refusal(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  std::string_view tool = slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (tool.empty()) tool = "this tool";
  return fmt::format(
      "Ombrel Terminal doesn't accept agents running inside test runners or build tools ({}). "
      "Tests should start their own throwaway Ombrel (OT_DATA_DIR) instead of using the "
      "person's. (Agent Access can allow this.)",
      tool);
}

class Connection {
 public:
  Connection(std::shared_ptr<ApiState> state, platform::SocketFd socket,
             const ConnectionOptions& options)
      : state_(std::move(state)), socket_(std::move(socket)), options_(options) {}

  // The generation is read before the first line is served, so a switch-off from then on is
  // noticed. The agents' status goes out at the end only if remove_connected() reports a removal,
  // so a connection that never got through hello causes no event here.
  void run() {
    identity_ = identify_peer(socket_, options_.between_snapshots);
    id_ = state_->next_connection_id();
    generation_ = state_->generation();
    serve();
    if (state_->remove_connected(id_) && state_->app() != nullptr) {
      emit_agents_status(*state_, *state_->app());
    }
  }

 private:
  void serve() {
    RequestLineReader reader;
    char chunk[kReadChunk];
    const auto hello_deadline = std::chrono::steady_clock::now() + options_.hello_timeout;
    for (;;) {
      // Lines already received are answered before the socket is read again, so several requests
      // sent in one chunk get their replies in order.
      auto line = reader.next_line();
      if (!line) {
        if (reader.failed()) return;
        // Looked at when no whole line is waiting. Once a hello has arrived the deadline no longer
        // counts, however long the approval takes.
        if (!said_hello_ && std::chrono::steady_clock::now() >= hello_deadline) {
          (void)send(error_line(nullptr, kSayHello));
          return;
        }
        // Before hello the wait is cut to the time left: with a read time-out of 500 ms and 200 ms
        // to the deadline, it waits 200 ms.
        auto wait = options_.read_timeout;
        if (!said_hello_) wait = std::min(wait, until(hello_deadline));
        auto got = platform::receive_some(socket_, chunk, sizeof chunk, wait);
        // Three outcomes are told apart: no result is a failed read, a count of 0 is the other
        // side closing, and an empty count is a time-out, which keeps the connection.
        if (!got || (*got && **got == 0)) return;
        if (!*got) {
          // An idle connection learns of a switch-off here, about one read time-out after it
          // happens.
          if (switched_off()) return;
          continue;
        }
        // A line cut by a time-out keeps its part: the reader holds it until the rest comes.
        if (!reader.feed(std::string_view(chunk, **got))) return;
        continue;
      }
      if (!core::is_utf8(*line)) return;
      if (!answer(*line)) return;
      // Looked at after the reply has gone out, so the request in progress gets its answer before
      // the switched-off line.
      if (switched_off()) return;
    }
  }

  // Compares generations instead of reading policy.enabled, so a changed generation ends the
  // connection even if access is on again by the time of this look. The line carries a null id
  // because it answers no request.
  bool switched_off() {
    if (state_->generation() == generation_) return false;
    (void)send(error_line(nullptr, kSwitchedOffLine));
    return true;
  }

  bool send(const std::string& line) {
    return platform::send_all(socket_, line, kWriteTimeout).has_value();
  }

  // Answers one line; false when the connection is to end.
  bool answer(const std::string& line) {
    // Bad JSON gets an error with a null id, as no id could be read, and the connection goes on as
    // long as the send works.
    auto parsed = core::parse_bounded_json_value(line);
    if (!parsed) return send(error_line(nullptr, kInvalidJson));
    nlohmann::json id = nullptr;
    std::string method;
    nlohmann::json params = nlohmann::json::object();
    // A value that isn't an object isn't refused here: it goes on with a null id, an empty method
    // and empty params. Before hello it is told to say hello.
    if (parsed->is_object()) {
      if (auto it = parsed->find("id"); it != parsed->end()) {
        // An id that is an array or object is no request's: echoing it back is refused.
        if (!core::is_plain_json_id(*it)) return send(error_line(nullptr, kInvalidJson));
        id = *it;
      }
      if (auto it = parsed->find("method"); it != parsed->end() && it->is_string()) {
        method = it->get<std::string>();
      }
      if (auto it = parsed->find("params"); it != parsed->end()) params = std::move(*it);
    }

    // Checked on each parsed request, ahead of hello. A refused hello ends a connection that has
    // no agent yet; another method leaves it open, but said_hello_ stays false, so the hello
    // deadline keeps running.
    if (!terms::terms_accepted()) {
      const bool sent = send(error_line(id, kNotSetUp));
      return sent && (method != "hello" || agent_.has_value());
    }
    if (method == "hello") {
      said_hello_ = true;
      auto result = hello(params);
      if (result) return send(reply_line(id, *result));
      const bool sent = send(error_line(id, result.error()));
      // A failed first hello ends the connection. If an earlier hello succeeded, its agent stays
      // in place and the connection goes on.
      return sent && agent_.has_value();
    }
    if (!agent_) return send(error_line(id, kSayHello));
    auto result = request(method, params);
    return send(result ? reply_line(id, *result) : error_line(id, result.error()));
  }

  // The checks run in a fixed order: token, verified process, access switched on, build tool,
  // blocked list, then a stored approval or a question to the person. The token comes first, so a
  // caller without it is told nothing about the policy, and the person is asked only after all the
  // others pass.
  std::expected<nlohmann::json, std::string> hello(const nlohmann::json& params) {
    const std::string program = program_text(identity_);
    std::string token;
    if (params.is_object()) {
      if (auto it = params.find("token"); it != params.end() && it->is_string()) {
        token = it->get<std::string>();
      }
    }
    if (!tokens_match(token, state_->token())) {
      // Slows down repeated guesses. It holds up just the thread of this connection.
      std::this_thread::sleep_for(options_.bad_token_delay);
      return std::unexpected(std::string(kBadToken));
    }
    if (!identity_.verified) return std::unexpected(std::string(kUnverified));
    const Settings policy = state_->policy();
    if (!policy.enabled) return std::unexpected(off_at_hello());
    const std::string name = client_name(params);
    if (identity_.build_tool && !policy.allow_code_hosts) {
      return std::unexpected(build_tool_refusal(identity_.program));
    }
    // The key is built from program_text(), not from identity_.program. approve() and request()
    // build theirs from the same text, so what one stores the others find.
    const std::string key = agent_key(name, program);
    if (policy.blocked.contains(key)) return std::unexpected(std::string(kBlocked));

    AgentConn agent;
    if (auto known = policy.clients.find(key); known != policy.clients.end()) {
      agent = {known->second.name, known->second.program, false, known->second.mode, std::nullopt};
    } else {
      auto decided = approve(name, program, policy);
      if (!decided) return std::unexpected(decided.error());
      agent = std::move(*decided);
    }

    const auto home = home_terminal(params);
    agent.home_terminal = home;
    // Set only after every check has passed, so a hello that fails part-way never leaves a
    // half-approved agent.
    agent_ = agent;
    state_->add_connected(id_, agent.client);
    if (state_->app() != nullptr) emit_agents_status(*state_, *state_->app());
    return nlohmann::json{{"client", agent.client},
                          {"program", agent.program},
                          {"mode", mode_to_json(agent.mode)},
                          {"home_terminal", home ? nlohmann::json(*home) : nlohmann::json()}};
  }

  // The terminal the agent says it runs in, kept only when that terminal's shell is the
  // connecting process or one of its ancestors, and the connecting process is still the one
  // identified.
  std::optional<std::uint32_t> home_terminal(const nlohmann::json& params) const {
    // Each failure in here yields no home terminal rather than an error: the hello still succeeds
    // and its reply carries null.
    if (!params.is_object() || !identity_.peer_snapshot) return std::nullopt;
    auto it = params.find("home_terminal");
    if (it == params.end() || !it->is_number_integer()) return std::nullopt;
    // Accepts 0 to 4294967295; -1 and 4294967296 are turned away before the cast could wrap them
    // into another terminal's id.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() > UINT32_MAX
                                 : it->get<std::int64_t>() < 0) {
      return std::nullopt;
    }
    const auto terminal = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    auto shell = state_->lookup_terminal(terminal);
    if (!shell) return std::nullopt;
    auto target = platform::process_identity(shell->pid);
    if (!target) return std::nullopt;
    platform::ProcessIdentity current = *identity_.peer_snapshot;
    bool found = false;
    // Compares first and then steps to the parent. If the shell is process 100, its child 120
    // started the agent 140, the passes compare 140, 120 and 100, and the third one matches. Pid
    // and start time must both agree, since a pid alone may have been reused.
    for (int compared = 0; compared < kMaxHomeWalk; ++compared) {
      if (current.pid == target->pid && current.start_time == target->start_time) {
        found = true;
        break;
      }
      // A parent pid of 0 or 1 means the top of the process tree was reached without meeting the
      // shell.
      if (current.ppid < 2) return std::nullopt;
      auto parent = platform::process_identity(current.ppid);
      // A parent that started after its child is a reused pid, not the child's parent.
      if (!parent || parent->start_time > current.start_time) return std::nullopt;
      current = *parent;
    }
    if (!found) return std::nullopt;
    // The walk began from a snapshot taken when the connection was identified. Reading the process
    // again shows whether that pid still stands for the same process; if not, the result of the
    // walk says nothing about the caller.
    auto fresh = platform::process_identity(identity_.peer_pid);
    if (!fresh || *fresh != *identity_.peer_snapshot) return std::nullopt;
    return terminal;
  }

  std::expected<AgentConn, std::string> approve(const std::string& name, const std::string& program,
                                                const Settings& policy) {
    // Code that is not a file can change from run to run: its approval can't be remembered.
    const bool remember = identity_.script.has_value() || !identity_.interpreter;
    // Shown neutralised, so a name or path can't hide or reorder what the person reads; what
    // is stored stays as given.
    nlohmann::json payload = {
        {"kind", "client"},
        {"client", approval_text(name)},
        {"program", approval_text(identity_.program)},
        {"script",
         identity_.script ? nlohmann::json(approval_text(*identity_.script)) : nlohmann::json()},
        {"interpreter", identity_.interpreter},
        {"remember", remember},
        {"defaultMode", mode_to_json(policy.default_mode)},
    };
    // Blocks this thread until the page answers or the time-out passes. An error here stores
    // nothing, so a later hello can ask again.
    auto answer =
        ask_page(*state_, std::nullopt, kApproveEvent, payload, options_.approval_timeout);
    if (!answer) return std::unexpected(answer.error());
    nlohmann::json reply = nullptr;
    if (answer->is_object()) {
      if (auto it = answer->find("mode"); it != answer->end()) reply = *it;
    }
    const std::string key = agent_key(name, program);
    auto mode = read_mode_reply(reply);
    // A reply without a readable mode counts as a denial. It is stored as a block, even for a
    // program whose approval would not be remembered, so the next hello under the same key is
    // refused without a question.
    if (!mode) {
      store([&](Settings& s) { s.blocked[key] = Blocked{name, program, core::now_ms()}; });
      return std::unexpected(std::string(kDenied));
    }
    if (remember) store([&](Settings& s) { s.clients[key] = Client{name, program, *mode}; });
    return AgentConn{name, program, !remember, *mode, std::nullopt};
  }

  template <class Change>
  void store(Change change) {
    // Memory is changed before the file is written, so the decision already counts for other
    // connections that read the policy.
    state_->update_policy(change);
    // A failed write is reported by the writer; the decision holds in memory.
    (void)write_agents_json(*state_);
  }

  std::expected<nlohmann::json, std::string> request(const std::string& method,
                                                     const nlohmann::json& params) {
    // Read afresh for each request, so switching access off, removing the client or changing its
    // mode takes effect without a new hello.
    const Settings policy = state_->policy();
    if (!policy.enabled) return std::unexpected(std::string(kOffLater));
    // A one-time approval was never put in policy.clients, so looking it up would wrongly report
    // it as removed. It keeps the mode given at hello.
    if (!agent_->once) {
      auto known = policy.clients.find(agent_key(agent_->client, agent_->program));
      if (known == policy.clients.end()) return std::unexpected(std::string(kRemoved));
      agent_->mode = known->second.mode;
    }
    return state_->call_method(*agent_, method, params);
  }

  std::shared_ptr<ApiState> state_;
  platform::SocketFd socket_;
  ConnectionOptions options_;
  ConnectionIdentity identity_;
  std::uint64_t id_ = 0;
  // The state's generation when serving began; switched_off() compares against it.
  std::uint64_t generation_ = 0;
  // Empty until a hello succeeds. request() uses it without a check, so answer() must turn
  // requests away while it is empty.
  std::optional<AgentConn> agent_;
  bool said_hello_ = false;  // a hello arrived, whatever came of it
};

}  // namespace

std::string agent_key(std::string_view client, std::string_view program) {
  return fmt::format("{}|{}", client, program);
}

// Takes over the socket and returns when the connection has ended; the socket object goes away
// with the temporary Connection.
void serve_agent_connection(const std::shared_ptr<ApiState>& state, platform::SocketFd connection,
                            const ConnectionOptions& options) {
  Connection(state, std::move(connection), options).run();
}

}  // namespace ot::api
