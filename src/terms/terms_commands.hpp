// The page's commands of the terms gate: terms_status, terms_accept, terms_quit and the three
// test-run hooks that refuse in every run. Handlers for the dispatcher's table; terms_accept
// and terms_quit run on the main thread, terms_smoke_probe on the worker pool.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"
#include "platform/shell.hpp"

namespace ot::terms {

// The post-terms start-up, handed in by the application (it lives above this module).
using StartServices =
    std::function<void(shell::App& app, const std::shared_ptr<shell::Window>& accepting)>;

// What every test-run hook answers.
inline constexpr std::string_view kSmokeRunsOnly = "smoke runs only";

std::expected<nlohmann::json, std::string> terms_status(const ipc::Call& call);

// Records the acceptance, opens the gate, runs the post-terms start-up with the calling window
// (once per process; it also releases the held windows), tells every window with
// `terms-accepted` and replies the status.
std::expected<nlohmann::json, std::string> terms_accept(const ipc::Call& call,
                                                        const StartServices& start_services);

// {dry: optional bool, ignored}: asks the loop to end with code 0; replies {dry: false,
// would: "exit"}, which may not reach the page before the process ends.
std::expected<nlohmann::json, std::string> terms_quit(const ipc::Call& call);

std::expected<nlohmann::json, std::string> terms_smoke_offer_update(const ipc::Call& call);
std::expected<nlohmann::json, std::string> terms_smoke_bump(const ipc::Call& call);
std::expected<nlohmann::json, std::string> terms_smoke_probe(const ipc::Call& call);

}  // namespace ot::terms
