// Publishing the control API at start-up: the folder, a fresh token in api.token, the policy
// from agents.json, the listening api.sock and its accept thread "api-accept".
// Main thread, once, from the set-up; registering the answered state is the caller's step.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "api/api_state.hpp"

namespace ot::api {

// The longest socket path accepted, in bytes: a macOS socket address holds 104 bytes with its
// NUL. The same limit applies on every system so a folder that works here works there.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// How many agent connections are served at once. Agents hold theirs for as long as they work;
// this is plenty for them and far below any descriptor limit, so a flood of connections never
// keeps a terminal from starting. The one over it gets an error line and is closed; one that
// doesn't say hello in time gives its place up (ConnectionOptions::hello_timeout).
inline constexpr std::size_t kMaxAgentConnections = 64;

// Refuses a socket path longer than kMaxSocketPathBytes with the sentence people are told.
std::expected<void, std::string> check_socket_path(const std::filesystem::path& path);

// Publishes in folder: on success the token file, the socket and its accept thread exist and the
// answered state is the one the thread serves. On failure, the sentence for "control API
// unavailable: <error>"; a token file written before the failure stays.
// Connections are served for app, whose main thread run_on_main reaches; without an app each
// connection is closed unread.
std::expected<std::shared_ptr<ApiState>, std::string> publish_control_api_in(
    const std::filesystem::path& folder, shell::App* app = nullptr,
    std::function<void(std::function<void()>)> run_on_main = {});

// publish_control_api_in(core::api_dir(), ...).
std::expected<std::shared_ptr<ApiState>, std::string> publish_control_api(
    shell::App* app = nullptr, std::function<void(std::function<void()>)> run_on_main = {});

}  // namespace ot::api
