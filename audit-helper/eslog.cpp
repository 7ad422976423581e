// Reading eslogger's event objects and writing the helper's event lines.
#include "eslog.hpp"

#include <array>
#include <limits>
#include <utility>

#include "core/json_bounded.hpp"

namespace ot::audit_helper {
namespace {

using nlohmann::json;

// Both limits count bytes, not characters, and are applied through `truncate_utf8`.
constexpr std::size_t kPathLimit = 1024;
constexpr std::size_t kTextLimit = 4096;

// Answers null for a missing key and for a value that isn't an object, so lookups can be chained
// without exceptions. The pointer leads into `object` and is good only while that lives. A JSON
// null that is present gives a non-null pointer.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Refuses fractions, negatives and values above 4294967295 instead of wrapping them, so 4294967296
// can't turn into pid or uid 0.
std::optional<std::uint32_t> read_u32(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  } else if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(v);
    }
  }
  return std::nullopt;
}

std::optional<std::string> json_path_of(const json* file) {
  if (file == nullptr) return std::nullopt;
  const json* path = member(*file, "path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  const auto& text = path->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return truncate_utf8(text, kPathLimit);
}

// Prefers a complete `target_file`; otherwise joins `target_dir` with the name, whose key differs
// between event kinds. "/tmp" and "a" give "/tmp/a".
std::optional<std::string> target_path(const json& e, std::string_view name_member) {
  if (auto p = json_path_of(member(e, "target_file"))) return p;
  auto dir = json_path_of(member(e, "target_dir"));
  const json* name = member(e, name_member);
  if (!dir || name == nullptr || !name->is_string()) return std::nullopt;
  return join_dir_name(*dir, name->get_ref<const std::string&>());
}

std::optional<std::string> destination_path(const json& e) {
  const json* d = member(e, "destination");
  if (d == nullptr) return std::nullopt;
  // Once `existing_file` is present it decides the answer: if its path is unreadable, `new_path`
  // isn't tried.
  if (const json* existing = member(*d, "existing_file")) return json_path_of(existing);
  const json* new_path = member(*d, "new_path");
  if (new_path == nullptr) return std::nullopt;
  auto dir = json_path_of(member(*new_path, "dir"));
  const json* name = member(*new_path, "filename");
  if (!dir || name == nullptr || !name->is_string()) return std::nullopt;
  return join_dir_name(*dir, name->get_ref<const std::string&>());
}

std::vector<std::string> parse_argv(const json* args) {
  std::vector<std::string> out;
  if (args == nullptr || !args->is_array()) return out;
  std::size_t seen = 0;
  for (const auto& arg : *args) {
    // Stops after 256 elements. Skipped elements that aren't strings count toward that number as
    // well.
    if (seen++ == 256) break;
    if (arg.is_string())
      out.push_back(truncate_utf8(arg.get_ref<const std::string&>(), kTextLimit));
  }
  return out;
}

// The acting process comes from the root, not from the event body. The first known key decides,
// and an empty answer makes `parse_event_line` try the security rules next.
std::optional<EsEvent> parse_file_event(const json& root, const json& event) {
  const json* actor = member(root, "process");
  auto process = actor ? parse_process_record(*actor) : std::nullopt;
  if (!process) return std::nullopt;
  FileEvent out{*process, {}, {}, {}};
  // Moves `out` away, so it can run just once; the branches below return straight after calling
  // it. A missing first path drops the event, while a missing second path is kept as empty.
  auto finish = [&](const char* kind, std::optional<std::string> path,
                    std::optional<std::string> path2) -> std::optional<EsEvent> {
    if (!path) return std::nullopt;
    out.kind = kind;
    out.path = std::move(*path);
    out.path2 = std::move(path2);
    // The 0 is a placeholder that `parse_event_line` overwrites with the event's time.
    return EsEvent{std::move(out), 0};
  };
  if (const json* e = member(event, "open")) {
    const json* fflag = member(*e, "fflag");
    // With bit 2 set, as in a flag value of 3, the open isn't reported as a read. A value of 1 or
    // a missing `fflag` still is.
    if (fflag != nullptr && fflag->is_number_integer() && (fflag->get<std::int64_t>() & 2) != 0) {
      return std::nullopt;
    }
    return finish("read", json_path_of(member(*e, "file")), std::nullopt);
  }
  if (const json* e = member(event, "close")) {
    const json* modified = member(*e, "modified");
    // A close counts as a write only if `modified` is present and true.
    if (modified == nullptr || !modified->is_boolean() || !modified->get<bool>())
      return std::nullopt;
    return finish("write", json_path_of(member(*e, "target")), std::nullopt);
  }
  if (const json* e = member(event, "create")) return finish("create", destination_path(*e), {});
  if (const json* e = member(event, "rename")) {
    return finish("rename", json_path_of(member(*e, "source")), destination_path(*e));
  }
  if (const json* e = member(event, "unlink")) {
    return finish("delete", json_path_of(member(*e, "target")), std::nullopt);
  }
  if (const json* e = member(event, "truncate")) {
    return finish("truncate", json_path_of(member(*e, "target")), std::nullopt);
  }
  if (const json* e = member(event, "link")) {
    return finish("link", json_path_of(member(*e, "source")), target_path(*e, "target_filename"));
  }
  if (const json* e = member(event, "clone")) {
    return finish("clone", json_path_of(member(*e, "source")), target_path(*e, "target_name"));
  }
  if (const json* e = member(event, "copyfile")) {
    return finish("copy", json_path_of(member(*e, "source")), target_path(*e, "target_name"));
  }
  return std::nullopt;
}

// `ev` is the key under `event`; `pointers` are JSON pointers relative to that key's value, naming
// the fields copied into the detail.
struct SecRule {
  const char* ev;
  std::vector<const char*> pointers;
};

// The order is significant: `is_security_event_name` skips the first eight entries by index, so a
// rule inserted among them or moved across that border changes its answers. An empty pointer list
// still lets the event through, with no copied fields.
const std::vector<SecRule>& sec_rules() {
  static const std::vector<SecRule> rules = {
      {"sudo",
       {"/success", "/command", "/from_username", "/to_username", "/reject_info/failure_message"}},
      {"su", {"/success", "/failure_message", "/from_username", "/to_username"}},
      {"get_task", {"/type"}},
      {"remote_thread_create", {}},
      {"trace", {}},
      {"signal", {"/sig"}},
      {"authorization_petition", {"/rights", "/flags"}},
      {"authorization_judgement", {"/return_code", "/results"}},
      {"btm_launch_item_add",
       {"/executable_path", "/item/item_type", "/item/item_url", "/item/app_url", "/item/managed",
        "/item/legacy"}},
      {"btm_launch_item_remove", {"/item/item_type", "/item/item_url", "/item/app_url"}},
      {"profile_add",
       {"/is_update", "/profile/display_name", "/profile/organization", "/profile/identifier",
        "/profile/scope"}},
      {"profile_remove", {"/profile/display_name", "/profile/organization", "/profile/identifier"}},
      {"kextload", {"/identifier"}},
      {"tcc_modify", {"/service", "/identity", "/update_type", "/right", "/reason"}},
      {"gatekeeper_user_override", {"/file/file_path", "/file/file/path"}},
      {"xp_malware_detected",
       {"/malware_identifier", "/detected_path", "/detected_executable", "/incident_identifier"}},
      {"xp_malware_remediated",
       {"/malware_identifier", "/remediated_path", "/success", "/result_description"}},
      {"cs_invalidated", {}},
      {"openssh_login", {"/success", "/result_type", "/source_address", "/username"}},
      {"screensharing_attach",
       {"/success", "/source_address", "/authentication_username", "/session_username",
        "/viewer_appleid", "/existing_session"}},
      {"login_login", {"/success", "/username", "/failure_message"}},
      {"lw_session_unlock", {"/username"}},
      {"mount", {"/statfs/f_mntonname", "/statfs/f_mntfromname", "/statfs/f_fstypename"}},
  };
  return rules;
}

// The library throws on a malformed pointer or on an array step that isn't an index; both count as
// not found here.
const json* resolve_pointer(const json& e, const char* pointer) {
  try {
    json::json_pointer ptr(pointer);
    if (!e.contains(ptr)) return nullptr;
    return &e.at(ptr);
  } catch (const json::exception&) {
    return nullptr;
  }
}

std::optional<EsEvent> parse_security_event(const json& root, const json& event) {
  const SecRule* rule = nullptr;
  for (const auto& candidate : sec_rules()) {
    if (member(event, candidate.ev) != nullptr) {
      rule = &candidate;
      break;
    }
  }
  if (rule == nullptr) return std::nullopt;
  // The dereference can't fail, as the loop has just found this key in the same object.
  const json& e = *member(event, rule->ev);
  SecEvent out;
  out.ev = rule->ev;
  for (const char* pointer : rule->pointers) {
    const json* value = resolve_pointer(e, pointer);
    if (value == nullptr) continue;
    auto compacted = compact_json(*value, 0);
    // A JSON null gives nothing here, so the detail leaves the key out instead of holding null.
    if (!compacted) continue;
    std::string key(pointer);
    // Turns the pointer into a flat key: "/item/item_url" becomes "item.item_url".
    key.erase(0, key.find_first_not_of('/'));
    for (auto& c : key) {
      if (c == '/') c = '.';
    }
    out.detail[key] = std::move(*compacted);
  }
  std::optional<ProcessRecord> actor;
  // The event's own petitioner, instigator or app, in that order, is preferred to the process at
  // the root. One that doesn't parse gives way to the next, and an event left without an actor is
  // dropped.
  for (const char* who : {"petitioner", "instigator", "app"}) {
    const json* value = member(e, who);
    if (value == nullptr || value->is_null()) continue;
    if ((actor = parse_process_record(*value))) break;
  }
  if (!actor) {
    const json* process = member(root, "process");
    if (process != nullptr) actor = parse_process_record(*process);
  }
  if (!actor) return std::nullopt;
  out.process = std::move(*actor);
  // An unreadable target just stays empty; unlike the actor it isn't required.
  if (const json* target = member(e, "target")) out.target = parse_process_record(*target);
  if (const json* responsible = member(e, "responsible")) {
    if (auto record = parse_process_record(*responsible)) out.detail["responsible"] = record->exe;
  }
  std::string_view ev = out.ev;
  // Launch items are tied to a user by number, and logins by name. Other events keep the default
  // subject.
  if (ev == "btm_launch_item_add" || ev == "btm_launch_item_remove") {
    if (auto uid = read_u32(resolve_pointer(e, "/item/uid"))) out.subject = *uid;
  } else if (ev == "login_login" || ev == "openssh_login" || ev == "screensharing_attach" ||
             ev == "lw_session_unlock") {
    std::vector<std::string> names;
    for (const char* pointer : {"/username", "/authentication_username", "/session_username"}) {
      const json* value = resolve_pointer(e, pointer);
      if (value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
        names.push_back(value->get<std::string>());
      }
    }
    // Set even if no name was found, so a login then has an empty list. The same name in two
    // fields appears twice.
    out.subject = std::move(names);
  }
  return EsEvent{std::move(out), 0};
}

// Accepts one leading sign, but not a sign alone. There is no overflow check: the callers pass at
// most four characters, and a longer field would need one.
std::optional<std::int64_t> read_signed_field(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Days from 1970-01-01 to a proleptic Gregorian date; the year is shifted to begin in March.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years, so that `yoe` stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Counts days from 1 March; 153 days in five months gives the 31 and 30 pattern. For 1970-01-01
  // the year is 1969, `doy` 306 and `doe` 135080, and 4 * 146097 + 135080 - 719468 is 0.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The fields shared by all event lines. An unknown start is written as null, so the key is present
// in every line.
json base_fields_json(const ProcessRecord& p, std::int64_t ts, const char* type) {
  json out = json::object();
  out["euid"] = p.euid;
  out["exe"] = p.exe;
  out["oppid"] = p.oppid;
  out["pid"] = p.pid;
  out["ppid"] = p.ppid;
  out["ruid"] = p.ruid;
  out["start"] = p.start ? json(*p.start) : json(nullptr);
  out["t"] = type;
  out["ts"] = ts;
  return out;
}

}  // namespace

const ProcessRecord& EsEvent::process() const {
  // Needs a `process` member in every type that `body` can hold.
  return std::visit([](const auto& e) -> const ProcessRecord& { return e.process; }, body);
}

std::string truncate_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The text is longer than `limit`, so `text[cut]` is a valid index. With limit 4, "abcé" has
  // five bytes, and byte 4 is the second half of "é"; the cut moves back to 3 and gives "abc".
  std::size_t cut = limit;
  // A continuation byte (10xxxxxx) is never a boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// Takes UTC times of the form 1970-01-02T00:00:01.5Z, which gives 86401500: one day and one
// second, plus 500 ms. The length check covers the fixed positions up to the character after the
// seconds.
std::optional<std::int64_t> parse_iso8601_ms(std::string_view t) {
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  auto year = read_signed_field(t.substr(0, 4));
  auto month = read_signed_field(t.substr(5, 2));
  auto day = read_signed_field(t.substr(8, 2));
  auto hour = read_signed_field(t.substr(11, 2));
  auto minute = read_signed_field(t.substr(14, 2));
  auto second = read_signed_field(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The field reader lets signs through, so negative values are refused here. Second 60 is allowed
  // for leap seconds and counts on into the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 ||
      *minute < 0 || *minute >= 60 || *second < 0 || *second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t fraction = 0;
  if (t[pos] == '.') {
    ++pos;
    // The weight goes 100, 10, 1 and then 0, so digits after the third are read but add nothing:
    // ".6789" gives 678, cut and not rounded.
    std::int64_t weight = 100;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      fraction += (t[pos] - '0') * weight;
      weight /= 10;
      ++pos;
    }
  }
  // Anything but a single final Z is refused, including an offset such as +01:00.
  if (t.substr(pos) != "Z") return std::nullopt;
  // Day 32 of a month is refused above; day 31 of a short month counts on into the next.
  const std::int64_t days = days_from_civil(*year, *month, 1) + (*day - 1);
  return (days * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000 + fraction;
}

// The three ids in `audit_token` are required. The rest is optional: a missing parent pid becomes
// 0, a missing path stays empty, and a start time that can't be parsed is left out without losing
// the record.
std::optional<ProcessRecord> parse_process_record(const json& value) {
  const json* token = member(value, "audit_token");
  if (token == nullptr) return std::nullopt;
  auto pid = read_u32(member(*token, "pid"));
  auto ruid = read_u32(member(*token, "ruid"));
  auto euid = read_u32(member(*token, "euid"));
  if (!pid || !ruid || !euid) return std::nullopt;
  ProcessRecord out;
  out.pid = *pid;
  out.ruid = *ruid;
  out.euid = *euid;
  out.ppid = read_u32(member(value, "ppid")).value_or(0);
  out.oppid = read_u32(member(value, "original_ppid")).value_or(0);
  if (const json* exe = member(value, "executable")) {
    const json* path = member(*exe, "path");
    if (path != nullptr && path->is_string()) {
      out.exe = truncate_utf8(path->get_ref<const std::string&>(), kPathLimit);
    }
  }
  if (const json* start = member(value, "start_time"); start != nullptr && start->is_string()) {
    out.start = parse_iso8601_ms(start->get_ref<const std::string&>());
  }
  return out;
}

std::optional<std::string> join_dir_name(std::string_view dir, std::string_view name) {
  // A slash in the name would place the result in some other directory, so such a name is refused.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // With trailing slashes gone, the root "/" has become empty, and adding the slash back gives
  // "/a" and not "//a".
  std::string joined(dir);
  joined += '/';
  joined += name;
  return truncate_utf8(joined, kPathLimit);
}

// Bounds a value of any shape before it goes into a line. Containers are kept at depths 0 and 1
// and dropped at depth 2, while scalars there are kept: {"a":{"b":{"c":1}}} becomes {"a":{}}.
std::optional<json> compact_json(const json& value, int depth) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean() || value.is_number()) return value;
  if (value.is_string())
    return json(truncate_utf8(value.get_ref<const std::string&>(), kTextLimit));
  if (depth >= 2) return std::nullopt;
  if (value.is_array()) {
    json out = json::array();
    std::size_t seen = 0;
    for (const auto& element : value) {
      // Looks at the first 16 elements. Dropped ones count too and leave no gap, so later elements
      // move up.
      if (seen++ == 16) break;
      if (auto c = compact_json(element, depth + 1)) out.push_back(std::move(*c));
    }
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    std::size_t seen = 0;
    for (const auto& [key, element] : value.items()) {
      // The library keeps object keys sorted, so the eight members looked at are the first by
      // name, not by position in the input.
      if (seen++ == 8) break;
      if (auto c = compact_json(element, depth + 1)) out[key] = std::move(*c);
    }
    return out;
  }
  return std::nullopt;
}

// No indent means one line, as line breaks inside strings are escaped. Invalid UTF-8 is replaced;
// with the default handler `dump` would throw.
std::string compact_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_security_event_name(std::string_view ev) {
  const auto& rules = sec_rules();
  // Starts at `btm_launch_item_add`; the eight rules from `sudo` to `authorization_judgement` are
  // parsed as security events but answer false here.
  for (std::size_t i = 8; i < rules.size(); ++i) {
    if (ev == rules[i].ev) return true;
  }
  return false;
}

// Time and event are checked first, then fork, exec and exit, then file events and last the
// security rules. Once fork, exec or exit is found, an unreadable process ends the parse without
// trying the others.
std::optional<EsEvent> parse_event_line(std::string_view line) {
  auto parsed = core::parse_bounded_json_value(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json& root = *parsed;
  const json* time = member(root, "time");
  if (time == nullptr || !time->is_string()) return std::nullopt;
  auto ts = parse_iso8601_ms(time->get_ref<const std::string&>());
  if (!ts) return std::nullopt;
  const json* event = member(root, "event");
  if (event == nullptr) return std::nullopt;
  std::optional<EsEvent> out;
  if (const json* fork = member(*event, "fork")) {
    const json* child = member(*fork, "child");
    auto record = child ? parse_process_record(*child) : std::nullopt;
    if (!record) return std::nullopt;
    out = EsEvent{ForkEvent{std::move(*record)}, 0};
  } else if (const json* exec = member(*event, "exec")) {
    // The record is the exec's target, the program being started, and not the process at the root.
    const json* target = member(*exec, "target");
    auto record = target ? parse_process_record(*target) : std::nullopt;
    if (!record) return std::nullopt;
    ExecEvent e{std::move(*record), parse_argv(member(*exec, "args")), std::nullopt};
    if (const json* cwd = member(*exec, "cwd")) {
      const json* path = member(*cwd, "path");
      if (path != nullptr && path->is_string()) {
        e.cwd = truncate_utf8(path->get_ref<const std::string&>(), kPathLimit);
      }
    }
    out = EsEvent{std::move(e), 0};
  } else if (const json* exit = member(*event, "exit")) {
    const json* process = member(root, "process");
    auto record = process ? parse_process_record(*process) : std::nullopt;
    if (!record) return std::nullopt;
    // Stays 0 if `stat` is missing, isn't an integer or is too large for a signed 64-bit value.
    std::int64_t status = 0;
    const json* stat = member(*exit, "stat");
    if (stat != nullptr && stat->is_number_unsigned()) {
      auto v = stat->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        status = static_cast<std::int64_t>(v);
      }
    } else if (stat != nullptr && stat->is_number_integer()) {
      status = stat->get<std::int64_t>();
    }
    out = EsEvent{ExitEvent{std::move(*record), status}, 0};
  } else {
    out = parse_file_event(root, *event);
    if (!out) out = parse_security_event(root, *event);
  }
  if (!out) return std::nullopt;
  // The branches above leave the time at 0, so it has to be set here for all of them.
  out->ts = *ts;
  return out;
}

std::string event_to_json(const EsEvent& event) {
  // The lambda names its return type so that all branches agree, as `std::visit` requires.
  json line = std::visit(
      [&](const auto& e) -> json {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ExecEvent>) {
          json out = base_fields_json(e.process, event.ts, "exec");
          out["argv"] = e.argv;
          out["cwd"] = e.cwd ? json(*e.cwd) : json(nullptr);
          return out;
        } else if constexpr (std::is_same_v<T, ForkEvent>) {
          return base_fields_json(e.process, event.ts, "fork");
        } else if constexpr (std::is_same_v<T, ExitEvent>) {
          json out = base_fields_json(e.process, event.ts, "exit");
          out["status"] = e.status;
          // The low seven bits hold a signal and the next byte the exit code: 9 gives signal 9,
          // and 256 gives code 1. A line has one of the two keys, next to the raw status.
          if ((e.status & 127) != 0) {
            out["signal"] = e.status & 127;
          } else {
            out["code"] = (e.status >> 8) & 255;
          }
          return out;
        } else if constexpr (std::is_same_v<T, FileEvent>) {
          json out = base_fields_json(e.process, event.ts, "file");
          out["kind"] = e.kind;
          out["path"] = e.path;
          // Left out when empty, unlike `cwd`, which is written as null.
          if (e.path2) out["path2"] = *e.path2;
          return out;
        } else {
          json out = base_fields_json(e.process, event.ts, "sec");
          // A security event without copied fields still gets an object, so `detail` has the same
          // type in every line. The subject isn't written to the line.
          out["detail"] = e.detail.is_object() ? e.detail : json::object();
          out["ev"] = e.ev;
          if (e.target) {
            out["target"] = {
                {"exe", e.target->exe}, {"pid", e.target->pid}, {"ruid", e.target->ruid}};
          }
          return out;
        }
      },
      event.body);
  return compact_text(line);
}

}  // namespace ot::audit_helper
