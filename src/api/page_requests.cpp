/*
 * Carries a request from a waiting connection thread to a window's page and brings the answer
 * back. ask_page opens an entry under a fresh id, has the main thread choose the window and send
 * the event, then sleeps on the entry until api_reply fills it or the deadline passes. The
 * ApiState entry, keyed by "req", is all the two sides share. Approvals also outlive their window:
 * they are handed on when it closes, or fetched by a page that asks for them.
 */
#include "api/page_requests.hpp"

#include <future>

#include "ipc/state.hpp"

namespace ot::api {
namespace {

constexpr const char* kNoWindow = "Ombrel Terminal has no open window";
constexpr const char* kTimedOut = "timed out waiting for Ombrel Terminal";

// Removes the request's entry however the asker leaves.
struct PendingEntry {
  ApiState& state;
  std::uint64_t id;
  ~PendingEntry() { state.close_request(id); }
};

}  // namespace

std::shared_ptr<shell::Window> pick_request_window(shell::App& app,
                                                   const std::optional<std::string>& label) {
  if (label) {
    if (auto window = app.window(*label); window && window->alive()) return window;
  }
  // The first live window is only remembered, because a focused one later in the list still wins.
  std::shared_ptr<shell::Window> any;
  for (const auto& window : app.windows()) {
    if (!window || !window->alive()) continue;
    if (window->is_focused()) return window;
    if (!any) any = window;
  }
  return any;
}

std::expected<nlohmann::json, std::string> ask_page(ApiState& state,
                                                    const std::optional<std::string>& label,
                                                    const std::string& event,
                                                    nlohmann::json payload,
                                                    std::chrono::milliseconds timeout) {
  shell::App* app = state.app();
  if (app == nullptr) return std::unexpected(std::string(kNoWindow));
  // One deadline covers both waits: with 180 s, a main thread that takes 5 s to choose the window
  // leaves 175 s for the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::uint64_t id = state.next_id();
  auto answer = state.open_request(id);
  PendingEntry entry{state, id};
  // Set before the lambda copies payload, so the noted copy and the emitted one both carry the id
  // that the page must send back.
  payload["req"] = id;

  // Windows are looked at and raised on the main thread; the asker waits for the choice.
  const bool approval = event == kApproveEvent;
  // Shared with the lambda, since the main thread may fulfil the promise after the asker has timed
  // out and left.
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto choice = chosen->get_future();
  state.run_on_main([&state, app, id, label, approval, event, payload, chosen] {
    auto window = pick_request_window(*app, label);
    if (!window) {
      chosen->set_value(std::nullopt);
      return;
    }
    if (approval) {
      window->unminimize();
      window->show();
      window->focus();
    }
    // Kept until answered: a page that wasn't listening yet fetches it with api_pending.
    state.note_sent(id, window->label(), event, payload);
    app->emit_to(window->label(), event, payload);
    chosen->set_value(window->label());
  });
  if (choice.wait_until(deadline) != std::future_status::ready) {
    return std::unexpected(std::string(kTimedOut));
  }
  const std::optional<std::string> window = choice.get();
  if (!window) return std::unexpected(std::string(kNoWindow));

  std::optional<nlohmann::json> value;
  {
    std::unique_lock lock(answer->mutex);
    // The predicate covers an answer that came before this wait began, as well as spurious
    // wake-ups.
    answer->ready.wait_until(lock, deadline, [&] { return answer->value.has_value(); });
    value = answer->value;
  }
  if (!value) {
    if (approval) {
      // The request may have moved to another window whose page fetched it.
      app->emit_to(state.sent_to(id).value_or(*window), kApproveCancelEvent,
                   nlohmann::json{{"req", id}});
    }
    return std::unexpected(std::string(kTimedOut));
  }
  // A string "error" wins over "result": {"error":"denied"} fails with that text, {"result":5}
  // gives 5, and an answer with neither gives null.
  if (value->is_object()) {
    if (auto error = value->find("error"); error != value->end() && error->is_string()) {
      return std::unexpected(error->get<std::string>());
    }
    if (auto result = value->find("result"); result != value->end()) return *result;
  }
  return nullptr;
}

std::expected<nlohmann::json, std::string> api_reply(const ipc::Call& call) {
  auto state = ipc::state<ApiState>(call, "api");
  if (!state) return std::unexpected(state.error());
  auto req = call.args.unsigned_int("req", UINT64_MAX);
  if (!req) return std::unexpected(req.error());
  auto error = call.args.optional_text("error");
  if (!error) return std::unexpected(error.error());
  nlohmann::json answer;
  if (*error) {
    answer = {{"error", **error}};
  } else {
    auto result = call.args.value("result");
    answer = {{"result", result ? *result : nlohmann::json(nullptr)}};
  }
  // A late answer (timed out, answered already) finds nobody waiting and is dropped.
  (*state)->answer_request(*req, std::move(answer));
  return nullptr;
}

void approvals_of_closed_window(ApiState& state, shell::App& app, const std::string& closed) {
  auto window = pick_request_window(app, std::nullopt);
  // With no other window to take them, the approvals stay noted under the closed label, where
  // api_pending can still find them.
  if (!window || window->label() == closed) return;
  auto moved = state.move_sent(closed, window->label(), kApproveEvent);
  // Nothing is raised unless an approval really moved, so closing an ordinary window doesn't
  // disturb the others.
  if (moved.empty()) return;
  window->unminimize();
  window->show();
  window->focus();
  for (const auto& payload : moved) app.emit_to(window->label(), kApproveEvent, payload);
}

std::expected<nlohmann::json, std::string> api_pending(const ipc::Call& call) {
  auto state = ipc::state<ApiState>(call, "api");
  if (!state) return std::unexpected(state.error());
  shell::App& app = call.app;
  // Lets waiting_for tell approvals whose window is gone from those another open window is still
  // showing.
  auto is_open = [&app](const std::string& label) {
    auto window = app.window(label);
    return window && window->alive();
  };
  return (*state)->waiting_for(call.request.window_label, kApproveEvent, is_open);
}

}  // namespace ot::api
