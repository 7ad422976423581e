// Security events arrive with flat detail keys ("statfs.f_mntonname"); every reader here
// tolerates a missing member or a detail that is not an object, falling back to the texts the
// summaries name.
#include "audit/security_events.hpp"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audit/redact.hpp"

namespace ot::audit {
namespace {

using nlohmann::json;

// The key is looked up whole, so "statfs.f_mntonname" is one flat name and the dot never descends
// into a nested object. The pointer borrows from object and must not outlive it. A key that holds
// JSON null still gives a non-null pointer, so callers test the type before reading.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// An integer value as signed 64-bit: a signed integer as it is, an unsigned one only below
// 2^63. Fractions and other types are none.
std::optional<std::int64_t> as_i64(const json* value) {
  if (value == nullptr) return std::nullopt;
  // This test has to come first: is_number_integer is also true for unsigned numbers, and reading
  // 2^63 as signed there would turn it negative. The JSON parser stores non-negative integers as
  // unsigned, so an ordinary pid such as 501 takes this branch.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Only a JSON boolean true counts. A missing key, the number 1 and the text "true" all read as
// false, so an event without its flag takes the false branch of whatever asks.
bool detail_true(const json& detail, std::string_view key) {
  const json* value = member(detail, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Carries its own ": " so that an absent reason leaves no dangling colon: "su to root failed"
// against "su to root failed: bad password".
std::string reason_suffix(const std::string& text) {
  return text.empty() ? std::string() : fmt::format(": {}", text);
}

std::string paren_suffix(const std::string& text) {
  return text.empty() ? std::string() : fmt::format(" ({})", text);
}

// The result is a string of its own, so fallback may view a temporary, as it does when the second
// choice is another detail_str call.
std::string or_else(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : std::move(text);
}

// The separator depends on out being non-empty, not on the position of the part, so empty parts at
// the front add no separator.
std::string join(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += between;
    out += part;
  }
  return out;
}

std::string btm_item_type(const json& detail) {
  const auto type = detail_i64(detail, "item.item_type");
  // The bounds test guards the array index below: 3 gives "launch agent", while 5, -1 or a missing
  // type gives the general wording.
  if (!type || *type < 0 || *type > 4) return "background item";
  // Indexed by the event's item type number, so the order of the names matters. Types 0 and 2
  // share one wording on purpose of the table, not by position.
  static constexpr std::array<std::string_view, 5> kNames = {"login item", "app", "login item",
                                                             "launch agent", "launch daemon"};
  return std::string(kNames[static_cast<std::size_t>(*type)]);
}

std::string tcc_service(const json& detail) {
  const std::string service = detail_str(detail, "service");
  constexpr std::string_view kPrefix = "kTCCService";
  // The prefix is stripped as often as it repeats, and a name without it passes unchanged:
  // "kTCCServiceCamera" becomes "Camera". rest views service, so the return copies it before
  // service goes away.
  std::string_view rest = service;
  while (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  return std::string(rest);
}

std::string profile_name(const json& detail) {
  return or_else(detail_str(detail, "profile.display_name"),
                 detail_str(detail, "profile.identifier"));
}

SecurityClass make(std::string_view category, std::string_view severity, std::string summary) {
  return {std::string(category), std::string(severity), std::move(summary)};
}

}  // namespace

// A missing member, one of another type and an empty string all come back as the same empty text,
// which lets or_else and the suffix helpers treat them alike.
std::string detail_str(const json& detail, std::string_view key) {
  const json* value = member(detail, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::int64_t> detail_i64(const json& detail, std::string_view key) {
  return as_i64(member(detail, key));
}

// The result views the caller's text and lives no longer than it. "/bin/ls" gives "ls"; a path
// that ends in a slash gives an empty view.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Each half falls back separately, so a null target still gives readable text: "? (pid 0)".
std::string target_text(const json& target) {
  std::string name = "?";
  if (const json* exe = member(target, "exe"); exe != nullptr && exe->is_string()) {
    name = std::string(file_name_of(exe->get_ref<const std::string&>()));
  }
  const std::int64_t pid = as_i64(member(target, "pid")).value_or(0);
  return fmt::format("{} (pid {})", name, pid);
}

// The text is cut into words because redact_command_line works on a list of them. For "  ls  -l "
// the words are found at 2 to 4 and 6 to 8, then the search for another start finds only the
// trailing space and the loop ends; the rejoined text has single spaces.
std::string redact_sudo_command(std::string_view command) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < command.size()) {
    const auto start = command.find_first_not_of(kSpace, at);
    if (start == std::string_view::npos) break;
    auto end = command.find_first_of(kSpace, start);
    if (end == std::string_view::npos) end = command.size();
    words.emplace_back(command.substr(start, end - start));
    // start is never a space, so end lies beyond it and each pass moves forward.
    at = end;
  }
  return join(redact_command_line(words), " ");
}

std::string security_signal_name(std::int64_t sig) {
  // The helper reports the numbers of the system it watches, which differ from this
  // platform's, so the table is literal rather than taken from <csignal>.
  switch (sig) {
    case 1:
      return "SIGHUP";
    case 2:
      return "SIGINT";
    case 9:
      return "SIGKILL";
    case 15:
      return "SIGTERM";
    case 17:
      return "SIGSTOP";
    case 19:
      return "SIGCONT";
    default:
      return fmt::format("signal {}", sig);
  }
}

// The first matching name returns, and names are compared exactly, case included. Missing details
// only thin out the summary; a name with no branch of its own reaches the general answer at the
// end.
SecurityClass classify_security_event(std::string_view ev, const json& detail, std::string_view exe,
                                      const json& target, std::uint32_t own_uid) {
  // Without a boolean success the event counts as failed, which changes both wording and severity
  // in the sudo, su, SSH, screen sharing and login branches.
  const bool success = detail_true(detail, "success");
  const bool target_under = detail_true(detail, "target_under_ombrel");
  const auto ruid = as_i64(member(target, "ruid"));
  // An unknown owner counts as not another user. Both sides are widened to signed 64-bit so the
  // comparison mixes no signs: ruid 0 against own_uid 501 is true.
  const bool other_user = ruid.has_value() && *ruid != static_cast<std::int64_t>(own_uid);

  if (ev == "sudo") {
    // Redaction happens before the outcome is looked at, so the accepted and the refused summary
    // both carry the redacted command. Keep the raw text out of either.
    const std::string command = redact_sudo_command(detail_str(detail, "command"));
    if (success) {
      return make("Privilege", "medium",
                  fmt::format("sudo {} (as {})", command,
                              or_else(detail_str(detail, "to_username"), "root")));
    }
    return make("Privilege", "high",
                fmt::format("sudo refused: {}{}", command,
                            reason_suffix(detail_str(detail, "reject_info.failure_message"))));
  }
  if (ev == "su") {
    const std::string to = or_else(detail_str(detail, "to_username"), "root");
    if (success) return make("Privilege", "medium", fmt::format("su to {}", to));
    return make(
        "Privilege", "high",
        fmt::format("su to {} failed{}", to, reason_suffix(detail_str(detail, "failure_message"))));
  }
  if (ev == "authorization_petition") {
    std::vector<std::string> rights;
    if (const json* list = member(detail, "rights"); list != nullptr && list->is_array()) {
      for (const auto& right : *list) {
        if (right.is_string()) rights.push_back(right.get<std::string>());
      }
    }
    return make("Privilege", "info", fmt::format("asked for admin rights: {}", join(rights, ", ")));
  }
  if (ev == "authorization_judgement") {
    std::vector<std::string> granted;
    if (const json* list = member(detail, "results"); list != nullptr && list->is_array()) {
      for (const auto& result : *list) {
        const json* name = member(result, "right_name");
        // An entry counts only when it is marked granted and names its right as a string. Entries
        // that are not objects drop out here, since both lookups find nothing in them.
        if (detail_true(result, "granted") && name != nullptr && name->is_string()) {
          granted.push_back(name->get<std::string>());
        }
      }
    }
    // One granted right is enough for the medium summary, which lists just the granted ones; a
    // missing or empty results list reads as denied.
    if (granted.empty()) return make("Privilege", "info", "admin rights denied");
    return make("Privilege", "medium",
                fmt::format("admin rights granted: {}", join(granted, ", ")));
  }
  if (ev == "get_task") {
    const std::string text = target_text(target);
    // Tested before the owner, so a target under Ombrel stays "info" even when it runs as another
    // user.
    if (target_under) {
      return make("Tampering", "info", fmt::format("took control of {}, its own", text));
    }
    return make("Tampering", other_user ? "high" : "medium",
                fmt::format("took control of {}", text));
  }
  if (ev == "remote_thread_create") {
    return make("Tampering", "high", fmt::format("injected a thread into {}", target_text(target)));
  }
  if (ev == "trace") {
    return make("Tampering", target_under ? "info" : "high",
                fmt::format("attached a debugger to {}", target_text(target)));
  }
  if (ev == "signal") {
    const std::int64_t sig = detail_i64(detail, "sig").value_or(0);
    // 9, 15 and 17 end or halt the target and rate medium; others, such as 1 or 19, are
    // informational. A missing number becomes 0 and prints as "signal 0".
    const bool stopping = sig == 9 || sig == 15 || sig == 17;
    return make("Tampering", stopping ? "medium" : "info",
                fmt::format("sent {} to {} (outside Ombrel)", security_signal_name(sig),
                            target_text(target)));
  }
  if (ev == "btm_launch_item_add") {
    const std::string item =
        or_else(detail_str(detail, "executable_path"), detail_str(detail, "item.item_url"));
    // Only an explicit true for managed lowers the severity; an item that doesn't say is rated
    // high.
    return make("Persistence", detail_true(detail, "item.managed") ? "info" : "high",
                fmt::format("added a {} that runs automatically: {}", btm_item_type(detail), item));
  }
  if (ev == "btm_launch_item_remove") {
    return make("Persistence", "info",
                fmt::format("removed a {}: {}", btm_item_type(detail),
                            detail_str(detail, "item.item_url")));
  }
  if (ev == "profile_add") {
    return make("Persistence", "high",
                fmt::format("{} configuration profile \u201c{}\u201d{}",
                            detail_true(detail, "is_update") ? "updated" : "installed",
                            profile_name(detail),
                            paren_suffix(detail_str(detail, "profile.organization"))));
  }
  if (ev == "profile_remove") {
    return make("Persistence", "info",
                fmt::format("removed configuration profile \u201c{}\u201d", profile_name(detail)));
  }
  if (ev == "kextload") {
    return make("Persistence", "high",
                fmt::format("loaded kernel extension {}", detail_str(detail, "identifier")));
  }
  if (ev == "tcc_modify") {
    const std::string identity = or_else(detail_str(detail, "identity"), "an app");
    const std::string service = tcc_service(detail);
    // Removal is decided before right is looked at, so an update of type 3 that also carries right
    // 2 is reported as removed, not as allowed.
    const bool removed = detail_i64(detail, "update_type") == std::optional<std::int64_t>(3);
    const auto right = detail_i64(detail, "right");
    if (removed) {
      return make("Permissions", "info",
                  fmt::format("{}: {} permission removed", identity, service));
    }
    // An empty optional equals no number, so a missing right fails this test and the one for 0,
    // and ends in the neutral "permission changed", as does a value like 1.
    if (right == 2 || right == 3) {
      return make("Permissions", "medium", fmt::format("{} was allowed {}", identity, service));
    }
    if (right == 0) {
      return make("Permissions", "info", fmt::format("{} was denied {}", identity, service));
    }
    return make("Permissions", "info", fmt::format("{}: {} permission changed", identity, service));
  }
  if (ev == "gatekeeper_user_override") {
    const std::string file =
        or_else(detail_str(detail, "file.file_path"), detail_str(detail, "file.file.path"));
    return make("Trust", "medium", fmt::format("opened {} despite Gatekeeper", file));
  }
  if (ev == "cs_invalidated") {
    // The name comes from exe, the event's own process, rather than from target or detail.
    return make("Trust", "medium",
                fmt::format("{}'s code signature became invalid", file_name_of(exe)));
  }
  if (ev == "xp_malware_detected") {
    const std::string found =
        or_else(detail_str(detail, "detected_path"), detail_str(detail, "detected_executable"));
    return make(
        "Malware", "high",
        fmt::format("XProtect found {} at {}", detail_str(detail, "malware_identifier"), found));
  }
  if (ev == "xp_malware_remediated") {
    return make("Malware", "medium",
                fmt::format("XProtect removed {} from {}", detail_str(detail, "malware_identifier"),
                            detail_str(detail, "remediated_path")));
  }
  if (ev == "openssh_login") {
    const std::string user = detail_str(detail, "username");
    const std::string source = detail_str(detail, "source_address");
    // Severity runs opposite to sudo and su: here a login that succeeds is the high one and a
    // failed try is medium. Screen sharing below follows the same rule.
    if (success) {
      return make("Remote access", "high", fmt::format("SSH login as {} from {}", user, source));
    }
    return make("Remote access", "medium",
                fmt::format("failed SSH login as {} from {}", user, source));
  }
  if (ev == "screensharing_attach") {
    const std::string who = or_else(detail_str(detail, "authentication_username"),
                                    detail_str(detail, "viewer_appleid"));
    // "attempt " brings its own trailing space, so both forms read correctly: "screen sharing
    // from" and "screen sharing attempt from".
    return make("Remote access", success ? "high" : "medium",
                fmt::format("screen sharing {}from {}{}", success ? "" : "attempt ",
                            detail_str(detail, "source_address"), paren_suffix(who)));
  }
  if (ev == "login_login") {
    const std::string user = detail_str(detail, "username");
    if (success) return make("Login", "info", fmt::format("logged in as {}", user));
    return make("Login", "medium",
                fmt::format("failed login as {}{}", user,
                            reason_suffix(detail_str(detail, "failure_message"))));
  }
  if (ev == "lw_session_unlock") {
    return make("Login", "info",
                fmt::format("screen unlocked ({})", detail_str(detail, "username")));
  }
  if (ev == "mount") {
    return make("Mount", "info",
                fmt::format("mounted {} at {}{}", detail_str(detail, "statfs.f_mntfromname"),
                            detail_str(detail, "statfs.f_mntonname"),
                            paren_suffix(detail_str(detail, "statfs.f_fstypename"))));
  }
  // Events without a branch keep their name as the summary, copied because ev is a read-only view:
  // "file_open" would read "file open".
  std::string summary(ev);
  for (char& c : summary) {
    if (c == '_') c = ' ';
  }
  return make("Other", "info", std::move(summary));
}

}  // namespace ot::audit
