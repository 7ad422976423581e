/*
 * Keeps what the control API's threads share: the policy and its revision, the connected agents,
 * requests waiting for an answer from a page, helper terminals and installed callbacks. Separate
 * mutexes guard these groups, so slow work on one doesn't hold up the others. A request goes
 * through open_request, then note_sent, and ends in answer_request or close_request, which both
 * forget it.
 */
#include "api/api_state.hpp"

#include <algorithm>
#include <utility>

namespace ot::api {

ApiState::ApiState(std::string token, Settings policy, std::filesystem::path socket_path,
                   std::optional<std::filesystem::path> agents_file)
    : token_(std::move(token)),
      socket_path_(std::move(socket_path)),
      policy_(std::move(policy)),
      agents_file_(std::move(agents_file)) {}

Settings ApiState::policy() const {
  std::lock_guard lock(policy_mutex_);
  return policy_;
}

void ApiState::set_policy(Settings policy) {
  std::lock_guard lock(policy_mutex_);
  policy_ = std::move(policy);
  ++policy_revision_;
}

// Both come from one lock, so the revision belongs to exactly this copy.
std::pair<Settings, std::uint64_t> ApiState::policy_and_revision() const {
  std::lock_guard lock(policy_mutex_);
  return {policy_, policy_revision_};
}

std::optional<bool> ApiState::replace_policy(Settings policy,
                                             std::optional<std::uint64_t> revision) {
  std::lock_guard lock(policy_mutex_);
  // If a page read revision 4 and an approval has since made it 5, a replacement based on 4 is
  // refused and changes nothing. Without a revision the policy is replaced regardless. The empty
  // answer means refused, which differs from false, meaning agents were switched off before.
  if (revision && *revision != policy_revision_) return std::nullopt;
  const bool was_enabled = policy_.enabled;
  policy_ = std::move(policy);
  ++policy_revision_;
  return was_enabled;
}

void ApiState::add_connected(std::uint64_t connection, std::string name) {
  std::lock_guard lock(connected_mutex_);
  connected_[connection] = std::move(name);
}

// False when the connection was no longer listed, for example after clear_connected.
bool ApiState::remove_connected(std::uint64_t connection) {
  std::lock_guard lock(connected_mutex_);
  return connected_.erase(connection) > 0;
}

void ApiState::clear_connected() {
  std::lock_guard lock(connected_mutex_);
  connected_.clear();
}

std::vector<std::string> ApiState::connected_names() const {
  std::lock_guard lock(connected_mutex_);
  std::vector<std::string> names;
  names.reserve(connected_.size());
  for (const auto& [id, name] : connected_) names.push_back(name);
  return names;
}

// The waiter and the map share the Answer, so it outlives its removal from the map.
std::shared_ptr<ApiState::Answer> ApiState::open_request(std::uint64_t id) {
  auto answer = std::make_shared<Answer>();
  std::lock_guard lock(pending_mutex_);
  pending_[id] = answer;
  return answer;
}

void ApiState::close_request(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  pending_.erase(id);
  sent_.erase(id);
}

void ApiState::note_sent(std::uint64_t id, std::string window, std::string event,
                         nlohmann::json payload) {
  std::lock_guard lock(pending_mutex_);
  // Without this test a late note would leave an entry in sent_ after its request had been
  // removed.
  if (!pending_.contains(id)) return;  // answered or given up already
  sent_[id] = Sent{std::move(window), std::move(event), std::move(payload)};
}

std::vector<nlohmann::json> ApiState::waiting_for(
    const std::string& window, const std::string& event,
    const std::function<bool(const std::string&)>& is_open) {
  std::lock_guard lock(pending_mutex_);
  std::vector<nlohmann::json> payloads;
  for (auto& [id, sent] : sent_) {
    if (sent.event != event) continue;
    if (sent.window != window) {
      // A request sent to a window that has closed is taken over by the asking window; one whose
      // window is still open stays there. is_open runs with the request lock held.
      if (is_open(sent.window)) continue;
      sent.window = window;
    }
    payloads.push_back(sent.payload);
  }
  return payloads;
}

std::vector<nlohmann::json> ApiState::move_sent(const std::string& from, const std::string& to,
                                                const std::string& event) {
  std::lock_guard lock(pending_mutex_);
  std::vector<nlohmann::json> payloads;
  for (auto& [id, sent] : sent_) {
    if (sent.event != event || sent.window != from) continue;
    sent.window = to;
    payloads.push_back(sent.payload);
  }
  return payloads;
}

std::optional<std::string> ApiState::sent_to(std::uint64_t id) const {
  std::lock_guard lock(pending_mutex_);
  auto it = sent_.find(id);
  if (it == sent_.end()) return std::nullopt;
  return it->second.window;
}

bool ApiState::answer_request(std::uint64_t id, nlohmann::json value) {
  std::shared_ptr<Answer> answer;
  {
    // Taking the entry out under the lock lets only the first answer through; a second one for the
    // same id gets false. The lock is released before the answer's own mutex is taken, so the two
    // are never nested here.
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    answer = std::move(it->second);
    pending_.erase(it);
    sent_.erase(id);
  }
  {
    std::lock_guard lock(answer->mutex);
    answer->value = std::move(value);
  }
  answer->ready.notify_all();
  return true;
}

// No lock is taken here or in run_on_main, so this has to be called before other threads use
// either value.
void ApiState::set_app(shell::App* app, std::function<void(std::function<void()>)> run_on_main) {
  app_ = app;
  run_on_main_ = std::move(run_on_main);
}

void ApiState::run_on_main(std::function<void()> fn) const {
  if (run_on_main_) {
    run_on_main_(std::move(fn));
  } else {
    // With no runner set, the function runs at once on the calling thread.
    fn();
  }
}

void ApiState::update_policy(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(policy_mutex_);
  // The change edits the policy in place under its lock, so it must not call this object's other
  // policy methods. The revision goes up even if nothing was altered.
  change(policy_);
  ++policy_revision_;
}

void ApiState::set_terminal_lookup(TerminalLookup lookup) {
  std::lock_guard lock(lookup_mutex_);
  lookup_ = std::move(lookup);
}

std::optional<ApiState::TerminalShell> ApiState::lookup_terminal(std::uint32_t terminal) const {
  TerminalLookup lookup;
  {
    std::lock_guard lock(lookup_mutex_);
    // The callback is copied out and called after the lock is released, so a slow lookup doesn't
    // block set_terminal_lookup.
    lookup = lookup_;
  }
  if (!lookup) return std::nullopt;
  return lookup(terminal);
}

std::vector<std::uint32_t> ApiState::helper_terminals(std::uint32_t home) {
  // The helpers lock is held while each terminal is looked up: helpers, then the registry.
  std::lock_guard lock(helpers_mutex_);
  auto& list = helpers_[home];
  // Closed terminals are dropped for good, not just left out of the answer. While no lookup is
  // set, every id counts as closed and the list empties.
  std::erase_if(list, [this](std::uint32_t id) { return !lookup_terminal(id).has_value(); });
  return list;
}

void ApiState::remember_helper_terminal(std::uint32_t home, std::uint32_t terminal) {
  std::lock_guard lock(helpers_mutex_);
  auto& list = helpers_[home];
  // Removing before appending avoids duplicates and keeps the latest last: 4, 7, 9 becomes 4, 9, 7
  // when 7 is remembered again.
  std::erase(list, terminal);
  list.push_back(terminal);
}

std::expected<nlohmann::json, std::string> ApiState::call_method(const AgentConn& agent,
                                                                 const std::string& method,
                                                                 const nlohmann::json& params) {
  MethodHandler handler;
  {
    std::lock_guard lock(lookup_mutex_);
    handler = method_handler_;
  }
  if (!handler) return std::unexpected("unknown method: " + method);
  return handler(*this, agent, method, params);
}

void ApiState::set_method_handler(MethodHandler handler) {
  std::lock_guard lock(lookup_mutex_);
  method_handler_ = std::move(handler);
}

bool ApiState::settled(std::uint32_t terminal) const {
  std::lock_guard lock(settled_mutex_);
  return settled_.contains(terminal);
}

void ApiState::mark_settled(std::uint32_t terminal) {
  std::lock_guard lock(settled_mutex_);
  // Marking a terminal twice changes nothing.
  settled_.insert(terminal);
}

}  // namespace ot::api
