// Writes event lines in eslogger's shape: process objects and whole event objects. Shared by the
// fixture and the Linux stand-in for the tool, so both speak exactly what the parser reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ot::audit_helper {

struct EsProcess {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t ruid = 0;
  std::uint32_t euid = 0;
  std::string exe;
  std::int64_t start_ms = 0;
};

nlohmann::json es_process_object(const EsProcess& p);

// One event object; `seq` and `global_seq` are the tool's counters, `type` its event number.
nlohmann::json es_event_object(std::int64_t at_ms, int type, std::uint64_t seq,
                               std::uint64_t global_seq, const std::string& name,
                               nlohmann::json body, const EsProcess& actor);

// A file object ({path, path_truncated, stat}).
nlohmann::json es_file_object(const std::string& path);

// Milliseconds since 1970 as the tool writes times ("2024-01-02T03:04:05.678000000Z").
std::string eslogger_time(std::int64_t ms);

}  // namespace ot::audit_helper
