// Requests a connection thread sends to a page and waits for: approvals and layout work. The
// asker blocks on its own answer until a deadline; the page answers through api_reply on the
// main thread. ask_page: connection threads only. api_reply: the command table.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "ipc/dispatch.hpp"

namespace ot::api {

inline constexpr std::chrono::seconds kApprovalTimeout{180};
inline constexpr const char* kApproveEvent = "api-approve";
inline constexpr const char* kApproveCancelEvent = "api-approve-cancel";

// The window a request goes to: the one labelled `label` when it is open, else the focused one,
// else any open window; none without windows. Main thread.
std::shared_ptr<shell::Window> pick_request_window(shell::App& app,
                                                   const std::optional<std::string>& label);

// Sends event with payload (plus "req") to one window and waits for the page's answer: its
// "result", or its "error" text, "Ombrel Terminal has no open window", or "timed out waiting for
// Ombrel Terminal". An approval raises its window first and is cancelled in the page on time-out.
std::expected<nlohmann::json, std::string> ask_page(ApiState& state,
                                                    const std::optional<std::string>& label,
                                                    const std::string& event,
                                                    nlohmann::json payload,
                                                    std::chrono::milliseconds timeout);

// The page's answer: "req", "result" (any), "error" (optional string). Always answers null.
std::expected<nlohmann::json, std::string> api_reply(const ipc::Call& call);

// A window closed: the approvals waiting on it go to another window (raised, as for any
// approval), so the person can still answer them. Main thread.
void approvals_of_closed_window(ApiState& state, shell::App& app, const std::string& closed);

// The approvals still waiting on the calling window's answer (and those whose window closed,
// which move to it), for a page that started listening after they were sent.
std::expected<nlohmann::json, std::string> api_pending(const ipc::Call& call);

}  // namespace ot::api
