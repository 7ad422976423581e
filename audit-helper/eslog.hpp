// Endpoint Security event lines: eslogger's JSON objects read into events, and events written as
// the helper's compact event lines. Pure functions; any thread. Callers: the reader threads, the
// replay reader, the fixture's self-check and the hub.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace ot::audit_helper {

struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint32_t ruid = 0;
  std::uint32_t euid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t oppid = 0;
  std::string exe;
  std::optional<std::int64_t> start;
};

struct ExecEvent {
  ProcessRecord process;
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
};
struct ForkEvent {
  ProcessRecord process;
};
struct ExitEvent {
  ProcessRecord process;
  std::int64_t status = 0;
};
struct FileEvent {
  ProcessRecord process;
  std::string kind;
  std::string path;
  std::optional<std::string> path2;
};

// Whom a security event concerns: nobody in particular, a uid, or a list of login names.
using SecSubject = std::variant<std::monostate, std::uint32_t, std::vector<std::string>>;

struct SecEvent {
  ProcessRecord process;
  std::string ev;
  std::optional<ProcessRecord> target;
  nlohmann::json detail = nlohmann::json::object();
  SecSubject subject;
};

struct EsEvent {
  std::variant<ExecEvent, ForkEvent, ExitEvent, FileEvent, SecEvent> body;
  std::int64_t ts = 0;

  const ProcessRecord& process() const;
};

// One eslogger line to an event; none when the line is not usable.
std::optional<EsEvent> parse_event_line(std::string_view line);

// The event's line on the stream: compact JSON, keys in ascending byte order, no line feed.
std::string event_to_json(const EsEvent& event);

// Helpers, exposed for tests and the hub.
std::optional<std::int64_t> parse_iso8601_ms(std::string_view text);
std::string truncate_utf8(std::string_view text, std::size_t limit);
std::optional<ProcessRecord> parse_process_record(const nlohmann::json& value);
std::optional<std::string> join_dir_name(std::string_view dir, std::string_view name);
std::optional<nlohmann::json> compact_json(const nlohmann::json& value, int depth);
// Compact text of a JSON value; invalid UTF-8 can't occur in values built here, but is replaced.
std::string compact_text(const nlohmann::json& value);

// True for the fifteen security events (as opposed to the eight privilege events).
bool is_security_event_name(std::string_view ev);

}  // namespace ot::audit_helper
