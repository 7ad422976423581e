// The control API's shared state: the token agents must present, the Agent Access policy and
// the socket's path. Made once by the publication; shared by the accept thread, the connection
// threads and the IPC commands, each of which may read it from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/agent_settings.hpp"
#include "platform/shell.hpp"

namespace ot::api {

struct AgentConn;

class ApiState {
 public:
  // agents_file: where the policy is written; none when agents.json held something unusable
  // that couldn't be kept aside, so it is left untouched for this run.
  ApiState(std::string token, Settings policy, std::filesystem::path socket_path,
           std::optional<std::filesystem::path> agents_file = std::nullopt);
  ApiState(const ApiState&) = delete;
  ApiState& operator=(const ApiState&) = delete;

  // The 64 hexadecimal digits written to api.token; fixed for the life of the process.
  const std::string& token() const { return token_; }
  // The full path of api.sock.
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // A copy of the policy, taken under its lock so a reader never sees half of a change.
  Settings policy() const;
  void set_policy(Settings policy);
  // Applies change to the policy under its lock.
  void update_policy(const std::function<void(Settings&)>& change);
  // The policy with its revision, a number every change of the policy moves on, so an edit made
  // on a copy can tell whether the copy is still current.
  std::pair<Settings, std::uint64_t> policy_and_revision() const;
  // Replaces the policy in one turn of its lock unless it changed since `revision` (when given).
  // Whether access was enabled before, or none when the policy had changed and was kept.
  std::optional<bool> replace_policy(Settings policy, std::optional<std::uint64_t> revision);
  // Where write_agents_json writes; none: not written this run.
  const std::optional<std::filesystem::path>& agents_file() const { return agents_file_; }

  // Bumped by disconnect_agents; a connection that noted an older value closes.
  std::uint64_t generation() const { return generation_.load(); }
  void bump_generation() { generation_.fetch_add(1); }

  // The connections that said hello, by connection id, with their client names.
  void add_connected(std::uint64_t connection, std::string name);
  // False when the entry was already gone (disconnect_agents emptied the list).
  bool remove_connected(std::uint64_t connection);
  void clear_connected();
  std::vector<std::string> connected_names() const;
  // A fresh id for each accepted connection and each page request: the two never collide.
  std::uint64_t next_connection_id() { return next_id(); }
  std::uint64_t next_id() { return next_id_.fetch_add(1) + 1; }

  // The page's answer to one request: set once, waited for with a deadline.
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<nlohmann::json> value;  // guarded by mutex
  };
  // A request waiting for the page; removed by its asker whatever happens.
  std::shared_ptr<Answer> open_request(std::uint64_t id);
  void close_request(std::uint64_t id);
  // False when nobody waits on id (timed out, answered already, or never asked).
  bool answer_request(std::uint64_t id, nlohmann::json answer);
  // What a waiting request sent, and to which window: a page that started listening after the
  // event went out (a window still loading, or reloaded) asks for it again.
  void note_sent(std::uint64_t id, std::string window, std::string event, nlohmann::json payload);
  // The payloads of waiting `event` requests sent to window, and of those whose window is gone
  // (is_open false), which are readdressed to window. Oldest first.
  std::vector<nlohmann::json> waiting_for(const std::string& window, const std::string& event,
                                          const std::function<bool(const std::string&)>& is_open);
  // Readdresses the waiting `event` requests sent to window `from` to window `to`; their payloads.
  std::vector<nlohmann::json> move_sent(const std::string& from, const std::string& to,
                                        const std::string& event);
  // The window a waiting request was last addressed to; none when it was never sent.
  std::optional<std::string> sent_to(std::uint64_t id) const;

  // The application the connections serve, and how work reaches its main thread; set before
  // the accept thread starts. Without an application, connections are closed unread.
  void set_app(shell::App* app, std::function<void(std::function<void()>)> run_on_main);
  shell::App* app() const { return app_; }
  // Runs fn on the main thread (inline when no runner was given, as in tests).
  void run_on_main(std::function<void()> fn) const;

  // A terminal's window and the process id of its shell, for the home-terminal check.
  struct TerminalShell {
    std::string window;
    int pid = 0;
  };
  using TerminalLookup = std::function<std::optional<TerminalShell>(std::uint32_t terminal)>;
  void set_terminal_lookup(TerminalLookup lookup);
  // None when the terminal doesn't exist, has no shell, or nothing was set to look it up.
  std::optional<TerminalShell> lookup_terminal(std::uint32_t terminal) const;

  // The helper terminals opened for a home terminal, least recently used first, less those
  // that no longer exist (as lookup_terminal tells).
  std::vector<std::uint32_t> helper_terminals(std::uint32_t home);
  // Moves terminal to the end of home's list, adding it when new.
  void remember_helper_terminal(std::uint32_t home, std::uint32_t terminal);

  // What answers an agent's requests after hello.
  using MethodHandler = std::function<std::expected<nlohmann::json, std::string>(
      ApiState&, const AgentConn&, const std::string& method, const nlohmann::json& params)>;
  void set_method_handler(MethodHandler handler);
  // "unknown method: <name>" while no handler is set.
  std::expected<nlohmann::json, std::string> call_method(const AgentConn& agent,
                                                         const std::string& method,
                                                         const nlohmann::json& params);

  // Terminals whose shell wait_ready has already waited for; the set only grows.
  bool settled(std::uint32_t terminal) const;
  void mark_settled(std::uint32_t terminal);

 private:
  const std::string token_;
  const std::filesystem::path socket_path_;

  mutable std::mutex policy_mutex_;
  Settings policy_;                    // guarded by policy_mutex_
  std::uint64_t policy_revision_ = 0;  // guarded by policy_mutex_

  const std::optional<std::filesystem::path> agents_file_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> next_id_{0};
  shell::App* app_ = nullptr;
  std::function<void(std::function<void()>)> run_on_main_;

  mutable std::mutex pending_mutex_;
  std::map<std::uint64_t, std::shared_ptr<Answer>> pending_;  // guarded by pending_mutex_
  struct Sent {
    std::string window;
    std::string event;
    nlohmann::json payload;
  };
  std::map<std::uint64_t, Sent> sent_;  // guarded by pending_mutex_

  mutable std::mutex connected_mutex_;
  std::map<std::uint64_t, std::string> connected_;  // guarded by connected_mutex_

  mutable std::mutex lookup_mutex_;
  TerminalLookup lookup_;         // guarded by lookup_mutex_
  MethodHandler method_handler_;  // guarded by lookup_mutex_

  mutable std::mutex helpers_mutex_;
  std::map<std::uint32_t, std::vector<std::uint32_t>> helpers_;  // guarded by helpers_mutex_

  mutable std::mutex settled_mutex_;
  std::set<std::uint32_t> settled_;  // guarded by settled_mutex_
};

}  // namespace ot::api
