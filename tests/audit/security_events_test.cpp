// Classification of the helper's security events: each row of the table, the fallbacks for
// missing members and the redaction of sudo's command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audit/security_events.hpp"

namespace ot::audit {
namespace {

using nlohmann::json;

// The uid passed as the user's own. In the get_task rows a target whose ruid is 501 gives medium
// and one whose ruid is 0 gives high; a null target, which has no ruid, also gives medium.
constexpr std::uint32_t kOwnUid = 501;

// Rows are filled by position, so the member order is part of the table. The first three members
// are input and the last three are the expected SecurityClass, in the order its braces take them.
struct Case {
  const char* ev;
  // JSON text, parsed for each row. A dot in a key such as "profile.identifier" belongs to the key
  // itself: the objects are flat, not nested. An absent "success" counts as failure, so su with a
  // null detail is expected as "su to root failed".
  const char* detail;
  // JSON text as well: "null" here is the JSON null value of an event without a target, not a null
  // pointer. The tampering summaries then fall back to "?" and pid 0.
  const char* target;
  const char* category;
  // The outcome moves this in opposite directions for different events: a refused sudo is high and
  // an allowed one medium, while a successful SSH login is high and a failed one medium.
  const char* severity;
  const char* summary;
};

TEST(SecurityEvents, ClassifiesEveryRowOfTheTable) {
  // Several rows pin down odd input. A non-string entry in rights is skipped; sig 1.5 reads as 0
  // while -2 is kept; a pid of 18446744073709551615 does not fit and reads as 0. A path ending in
  // a slash gives an empty program name. For tcc_modify, update_type 3 wins over right 2, a right
  // of 2.0 does not count as 2, and a repeated kTCCService prefix is removed entirely. An unlisted
  // event shows its own name with underscores as spaces, and matching is case-sensitive, so "Sudo"
  // falls to Other.
  const Case cases[] = {
      {"sudo", R"({"success":true,"command":"ls /var/root"})", "null", "Privilege", "medium",
       "sudo ls /var/root (as root)"},
      {"sudo",
       R"({"success":false,"command":"ls /var/root","reject_info.failure_message":"not allowed"})",
       "null", "Privilege", "high", "sudo refused: ls /var/root: not allowed"},
      {"sudo", R"({"success":true,"command":"id","to_username":"bob"})", "null", "Privilege",
       "medium", "sudo id (as bob)"},
      {"su", "null", "null", "Privilege", "high", "su to root failed"},
      {"su", R"({"success":true,"to_username":"bob"})", "null", "Privilege", "medium", "su to bob"},
      {"su", R"({"failure_message":"bad password"})", "null", "Privilege", "high",
       "su to root failed: bad password"},
      {"authorization_petition", R"({"rights":["a",3,"b"]})", "null", "Privilege", "info",
       "asked for admin rights: a, b"},
      {"authorization_judgement",
       R"({"results":[{"right_name":"a","granted":true},{"right_name":"x","granted":false},{"right_name":"b","granted":true}]})",
       "null", "Privilege", "medium", "admin rights granted: a, b"},
      {"authorization_judgement", R"({"results":[]})", "null", "Privilege", "info",
       "admin rights denied"},
      {"get_task", R"({"target_under_ombrel":true})", R"({"exe":"/usr/bin/node","pid":812})",
       "Tampering", "info", "took control of node (pid 812), its own"},
      {"get_task", "{}", R"({"exe":"/usr/bin/node","pid":812,"ruid":0})", "Tampering", "high",
       "took control of node (pid 812)"},
      {"get_task", "{}", R"({"exe":"/usr/bin/node","pid":812,"ruid":501})", "Tampering", "medium",
       "took control of node (pid 812)"},
      {"get_task", "{}", "null", "Tampering", "medium", "took control of ? (pid 0)"},
      {"remote_thread_create", "{}", R"({"exe":"/bin/x/","pid":-3})", "Tampering", "high",
       "injected a thread into  (pid -3)"},
      {"trace", R"({"target_under_ombrel":true})", R"({"exe":"a","pid":1})", "Tampering", "info",
       "attached a debugger to a (pid 1)"},
      {"trace", "{}", R"({"exe":"a","pid":18446744073709551615})", "Tampering", "high",
       "attached a debugger to a (pid 0)"},
      {"signal", R"({"sig":15})", R"({"exe":"/bin/sleep","pid":9})", "Tampering", "medium",
       "sent SIGTERM to sleep (pid 9) (outside Ombrel)"},
      {"signal", R"({"sig":17})", R"({"exe":"s","pid":9})", "Tampering", "medium",
       "sent SIGSTOP to s (pid 9) (outside Ombrel)"},
      {"signal", R"({"sig":30})", R"({"exe":"s","pid":9})", "Tampering", "info",
       "sent signal 30 to s (pid 9) (outside Ombrel)"},
      {"signal", R"({"sig":1.5})", R"({"exe":"s","pid":9})", "Tampering", "info",
       "sent signal 0 to s (pid 9) (outside Ombrel)"},
      {"signal", R"({"sig":-2})", R"({"exe":"s","pid":9})", "Tampering", "info",
       "sent signal -2 to s (pid 9) (outside Ombrel)"},
      {"btm_launch_item_add", R"({"item.item_type":4,"item.item_url":"file:///L/x.plist"})", "null",
       "Persistence", "high", "added a launch daemon that runs automatically: file:///L/x.plist"},
      {"btm_launch_item_add",
       R"({"item.item_type":1,"item.managed":true,"executable_path":"/A.app/x"})", "null",
       "Persistence", "info", "added a app that runs automatically: /A.app/x"},
      {"btm_launch_item_remove", R"({"item.item_type":7,"item.item_url":"u"})", "null",
       "Persistence", "info", "removed a background item: u"},
      {"profile_add",
       R"({"is_update":true,"profile.identifier":"com.x","profile.organization":"Org"})", "null",
       "Persistence", "high", "updated configuration profile \u201ccom.x\u201d (Org)"},
      {"profile_add", R"({"profile.display_name":"VPN"})", "null", "Persistence", "high",
       "installed configuration profile \u201cVPN\u201d"},
      {"profile_remove", R"({"profile.display_name":"VPN"})", "null", "Persistence", "info",
       "removed configuration profile \u201cVPN\u201d"},
      {"kextload", R"({"identifier":"com.k"})", "null", "Persistence", "high",
       "loaded kernel extension com.k"},
      {"tcc_modify", R"({"service":"kTCCServiceCamera","identity":"/usr/local/bin/rec","right":2})",
       "null", "Permissions", "medium", "/usr/local/bin/rec was allowed Camera"},
      {"tcc_modify",
       R"({"service":"kTCCServiceCamera","identity":"/usr/local/bin/rec","right":2,"update_type":3})",
       "null", "Permissions", "info", "/usr/local/bin/rec: Camera permission removed"},
      {"tcc_modify", R"({"service":"kTCCServiceCamera","identity":"/r","right":1})", "null",
       "Permissions", "info", "/r: Camera permission changed"},
      {"tcc_modify", R"({"service":"kTCCServicekTCCServiceMic","right":0})", "null", "Permissions",
       "info", "an app was denied Mic"},
      {"tcc_modify", R"({"service":"S","right":2.0})", "null", "Permissions", "info",
       "an app: S permission changed"},
      {"gatekeeper_user_override", R"({"file.file.path":"/tmp/a.app"})", "null", "Trust", "medium",
       "opened /tmp/a.app despite Gatekeeper"},
      {"xp_malware_detected", R"({"malware_identifier":"M","detected_executable":"/e"})", "null",
       "Malware", "high", "XProtect found M at /e"},
      {"xp_malware_remediated", R"({"malware_identifier":"M","remediated_path":"/p"})", "null",
       "Malware", "medium", "XProtect removed M from /p"},
      {"openssh_login", R"({"success":true,"username":"me","source_address":"10.0.0.5"})", "null",
       "Remote access", "high", "SSH login as me from 10.0.0.5"},
      {"openssh_login", R"({"username":"me","source_address":"10.0.0.5"})", "null", "Remote access",
       "medium", "failed SSH login as me from 10.0.0.5"},
      {"screensharing_attach", R"({"source_address":"10.0.0.5"})", "null", "Remote access",
       "medium", "screen sharing attempt from 10.0.0.5"},
      {"screensharing_attach", R"({"success":true,"source_address":"h","viewer_appleid":"a@b"})",
       "null", "Remote access", "high", "screen sharing from h (a@b)"},
      {"login_login", R"({"success":true,"username":"me"})", "null", "Login", "info",
       "logged in as me"},
      {"login_login", R"({"username":"me","failure_message":"no"})", "null", "Login", "medium",
       "failed login as me: no"},
      {"lw_session_unlock", R"({"username":"me"})", "null", "Login", "info",
       "screen unlocked (me)"},
      {"mount",
       R"({"statfs.f_mntfromname":"/dev/disk4","statfs.f_mntonname":"/Volumes/X","statfs.f_fstypename":"apfs"})",
       "null", "Mount", "info", "mounted /dev/disk4 at /Volumes/X (apfs)"},
      {"es_new_thing", "[1,2]", "null", "Other", "info", "es new thing"},
      {"Sudo", "{}", "null", "Other", "info", "Sudo"},
  };
  for (const auto& c : cases) {
    // json::parse throws on malformed text, so a typing mistake in a row shows up as an exception,
    // not as a mismatch. The acting program is the same for all rows; a summary that names it
    // needs its own test, as cs_invalidated has below.
    const auto got = classify_security_event(c.ev, json::parse(c.detail), "/usr/bin/sudo",
                                             json::parse(c.target), kOwnUid);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // event and detail tell which row failed. The parentheses around SecurityClass are needed
    // because the macro would otherwise split its arguments at the commas inside the braces.
    EXPECT_EQ(got, (SecurityClass{c.category, c.severity, c.summary}))
        << c.ev << " " << c.detail << " -> " << got.summary;
  }
}

TEST(SecurityEvents, CodeSignatureNamesTheActingProgram) {
  // Both JSON arguments are null, so the name can come only from the acting path, of which the
  // last component, "tool", is shown.
  const auto got = classify_security_event("cs_invalidated", json(), "/opt/bin/tool", json(), 0);
  EXPECT_EQ(got.summary, "tool's code signature became invalid");
}

TEST(SecurityEvents, SudoSummaryHidesPasswords) {
  // The command holds two spaces and a tab on purpose: the expected summary joins its words with
  // single spaces. Only the value after "--password=" is replaced, so the option's name and the
  // words after it stay readable.
  const auto got = classify_security_event(
      "sudo", json{{"success", true}, {"command", "mysql  --password=hunter2\t-u root"}}, "",
      json(), kOwnUid);
  // Looks for the secret by itself, so a leak is still reported as one if the wording of the
  // summary changes and the exact comparison has to be updated.
  EXPECT_EQ(got.summary.find("hunter2"), std::string::npos) << got.summary;
  EXPECT_EQ(got.summary, "sudo mysql --password=[REDACTED] -u root (as root)");
  // A command of nothing but spaces has no words to join and gives the empty string.
  EXPECT_EQ(redact_sudo_command("  "), "");
}

TEST(SecurityEvents, SignalNamesUseTheWatchedSystemsNumbers) {
  // These are macOS numbers. On Linux for x86, 17 is SIGCHLD and 19 is SIGSTOP, so taking the
  // names from the build machine's signal constants would mislabel them there.
  EXPECT_EQ(security_signal_name(17), "SIGSTOP");
  EXPECT_EQ(security_signal_name(19), "SIGCONT");
  // A number without a listed name keeps its digits, as signal 30 does in the table.
  EXPECT_EQ(security_signal_name(10), "signal 10");
}

}  // namespace
}  // namespace ot::audit
