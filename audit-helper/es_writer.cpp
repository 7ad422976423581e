// Members the parser doesn't read are fixed values in the tool's layout.
#include "audit-helper/es_writer.hpp"

#include <fmt/format.h>

namespace ot::audit_helper {
namespace {

using nlohmann::json;

// The parser takes `pid`, `ruid` and `euid` from here and refuses a process without them.
// `pidversion` is derived from the pid: 1234 gives 4234.
json token(std::uint32_t pid, std::uint32_t ruid, std::uint32_t euid) {
  return {{"asid", 100001}, {"auid", ruid}, {"egid", 20},
          {"euid", euid},   {"pid", pid},   {"pidversion", 4000 + pid % 1000},
          {"rgid", 20},     {"ruid", ruid}};
}

// The inverse of `days_from_civil` in the parser, with years that begin in March. Day 0 becomes
// 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year, which is 1 January
// 1970.
std::int64_t civil_from_days(std::int64_t z, unsigned& month, unsigned& day) {
  z += 719468;
  // Division rounds toward zero, so a negative day is shifted first to land in the era before.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one.
  return y + (month <= 2);
}

}  // namespace

std::string eslogger_time(std::int64_t ms) {
  std::int64_t days = ms / 86400000;
  std::int64_t rest = ms % 86400000;
  // Times before 1970 need a remainder that isn't negative: -1 ms becomes day -1 with 86399999 ms
  // left, or 1969-12-31T23:59:59.999.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  unsigned month = 0, day = 0;
  const std::int64_t year = civil_from_days(days, month, day);
  const auto seconds = rest / 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}000000Z", year, month, day,
                     seconds / 3600, seconds / 60 % 60, seconds % 60, rest % 1000);
}

json es_file_object(const std::string& path) {
  return {{"path", path}, {"path_truncated", false}, {"stat", {{"st_mode", 33188}}}};
}

json es_process_object(const EsProcess& p) {
  const std::uint32_t oppid = p.ppid;
  const auto slash = p.exe.rfind('/');
  // `EsProcess` has no ids for the parent, so the parent and responsible tokens use this process's
  // `ruid` for both users. The group and session are filled with `ppid`.
  return {{"audit_token", token(p.pid, p.ruid, p.euid)},
          {"cdhash", "0000000000000000000000000000000000000000"},
          {"codesigning_flags", 0},
          {"executable",
           {{"path", p.exe},
            {"path_truncated", false},
            {"stat", {{"st_mode", 33261}, {"st_nlink", 1}, {"st_uid", 0}, {"st_gid", 0}}}}},
          {"group_id", p.ppid},
          {"is_es_client", false},
          {"is_platform_binary", false},
          {"original_ppid", oppid},
          {"parent_audit_token", token(p.ppid, p.ruid, p.ruid)},
          {"ppid", p.ppid},
          {"responsible_audit_token", token(p.ppid, p.ruid, p.ruid)},
          {"session_id", p.ppid},
          {"signing_id", slash == std::string::npos ? p.exe : p.exe.substr(slash + 1)},
          {"start_time", eslogger_time(p.start_ms)},
          {"team_id", nullptr},
          {"tty", nullptr}};
}

// `name` becomes the single key inside `event`, and the parser chooses its branch by that key.
// `time` must stay in the form of `eslogger_time`, as the parser drops a line whose time it can't
// read.
json es_event_object(std::int64_t at_ms, int type, std::uint64_t seq, std::uint64_t global_seq,
                     const std::string& name, json body, const EsProcess& actor) {
  return {{"schema_version", 1},
          {"mach_time", at_ms * 24000},
          {"event_type", type},
          {"thread", {{"thread_id", 4242}}},
          {"version", 8},
          {"seq_num", seq},
          {"event", {{name, std::move(body)}}},
          {"time", eslogger_time(at_ms)},
          {"action_type", 1},
          {"action", {{"result", {{"result_type", 0}, {"result", {{"auth", 0}}}}}}},
          {"process", es_process_object(actor)},
          {"global_seq_num", global_seq}};
}

}  // namespace ot::audit_helper
