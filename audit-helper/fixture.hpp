// The fixture: a synthetic recording of a served user's shell running a short sequence of
// programs (event lines and packet lines), for the application's self-test. Pure apart from
// the fake pid's check of the process table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ot::audit_helper {

inline constexpr const char* kFixtureHostHttp = "plain.ombrel-smoke.test";
inline constexpr const char* kFixtureHostTls = "secure.ombrel-smoke.test";

// A pid P such that neither P nor P + 1 is a running process, as `exists` tells.
std::uint32_t pick_fake_pid(std::uint32_t own_pid, std::int64_t now_ms,
                            const std::function<bool(std::uint32_t)>& exists);

// The recording's 34 lines, in order, without line feeds.
std::vector<std::string> run_fixture(std::uint32_t ppid, std::uint32_t served_uid,
                                     std::uint32_t fake_pid, std::int64_t now_ms,
                                     const std::string& home);

// Milliseconds since 1970 as eslogger writes times ("2024-01-02T03:04:05.678000000Z").
std::string eslogger_time(std::int64_t ms);

}  // namespace ot::audit_helper
