// Replay mode: the main thread reads a recording (eslogger event lines, packet lines, flush
// lines) and feeds it to the hub, so the whole pipeline runs without root or live sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit-helper/hub.hpp"
#include "audit-helper/queue.hpp"
#include "audit-helper/server.hpp"

namespace ot::audit_helper {

// The bytes of a `pkt` text; none when a pair isn't two hexadecimal digits.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// What one recording line becomes; none for a line that is ignored.
std::optional<HubMessage> replay_line(std::string_view line, std::int64_t now_ms);

// Publishes the replay status, waits for a first client (at most first_client_wait), reads the
// recording ("-": standard input) into the hub, lingers, lets the hub end (join_hub) and
// answers the exit status. "replay: <error>" goes to standard error when it can't be opened.
int run_replay(DaemonState& state, Sender<HubMessage> sender, const std::string& path,
               std::chrono::seconds linger, std::chrono::milliseconds first_client_wait,
               const std::function<void()>& join_hub);

}  // namespace ot::audit_helper
