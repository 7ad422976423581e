// The collector status as a pure function of its facts: the nine states by first match, the
// warning, the registration error's visibility, the regrant clean-up and the object's keys; the
// system version rule; and where the auditor's pieces are looked for.
#include <gtest/gtest.h>

#include <set>

#include "audit/audit_helper.hpp"
#include "settings/settings.hpp"
#include "support/test_support.hpp"

namespace ot::audit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kUnsigned =
    "This copy of Ombrel Terminal isn't signed, so macOS won't run its auditor.";

HelperStatus helper(bool connected, json line) {
  HelperStatus h;
  h.connected = connected;
  if (!line.is_null()) h.status = std::move(line);
  h.events = 42;
  h.dropped = 3;
  return h;
}

json line(const char* eslogger, std::optional<int> v = 7) {
  json l{{"t", "status"}, {"eslogger", eslogger}};
  if (v) l["v"] = *v;
  return l;
}

struct Case {
  const char* name;
  std::optional<std::string> setting;
  SmStatus status;
  bool custom = false;
  bool os = true;
  bool connected = false;
  json status_line = nullptr;
  bool recent = false;
  bool described = true;
  bool regrant = false;
  std::optional<std::string> error;
  // Expected.
  const char* state;
  const char* active = "default";
  json warning = "line";  // "line": the state's own line
  json register_error = nullptr;
  bool clear_regrant = false;
};

TEST(CollectorStatus, StatesWarningsAndErrorsByFirstMatch) {
  const Case cases[] = {
      {"unset and enabled chooses the helper",
       std::nullopt,
       SmStatus::Enabled,
       false,
       true,
       true,
       line("running"),
       false,
       true,
       false,
       {},
       "on",
       "helper",
       nullptr},
      {"unset and not registered stays default",
       std::nullopt,
       SmStatus::NotRegistered,
       false,
       true,
       true,
       line("running"),
       false,
       true,
       false,
       {},
       "off",
       "default",
       nullptr},
      {"default chosen is off whatever runs", "default", SmStatus::Enabled, false, true, true,
       line("running"), false, true, false, kUnsigned, "off", "default", nullptr},
      {"old system on the default socket",
       "helper",
       SmStatus::NotRegistered,
       false,
       false,
       false,
       nullptr,
       false,
       true,
       false,
       {},
       "unsupported"},
      {"custom socket ignores the system version",
       "helper",
       SmStatus::NotFound,
       true,
       false,
       true,
       line("replay"),
       false,
       false,
       false,
       {},
       "on",
       "helper",
       nullptr},
      {"custom socket, not connected, recent",
       "helper",
       SmStatus::NotFound,
       true,
       false,
       false,
       nullptr,
       true,
       false,
       false,
       {},
       "starting"},
      {"custom socket, not connected, later",
       "helper",
       SmStatus::NotFound,
       true,
       true,
       false,
       nullptr,
       false,
       false,
       false,
       {},
       "not_running"},
      {"custom socket, connected without disk access",
       "helper",
       SmStatus::NotFound,
       true,
       true,
       true,
       line("no_fda"),
       false,
       false,
       false,
       {},
       "needs_fda"},
      {"custom socket, connected, still starting",
       "helper",
       SmStatus::NotFound,
       true,
       true,
       true,
       line("failed"),
       false,
       false,
       false,
       {},
       "starting"},
      {"approval comes before disk access", "helper", SmStatus::RequiresApproval, false, true, true,
       line("no_fda"), false, true, false, kUnsigned, "needs_approval"},
      {"no description file: a development build",
       "helper",
       SmStatus::NotFound,
       false,
       true,
       false,
       nullptr,
       true,
       false,
       false,
       {},
       "unavailable"},
      {"development build shows the registration error", "helper", SmStatus::NotRegistered, false,
       true, false, nullptr, false, false, false, kUnsigned, "unavailable", "default", kUnsigned,
       kUnsigned},
      {"registered just now, not connected yet",
       "helper",
       SmStatus::Enabled,
       false,
       true,
       false,
       nullptr,
       true,
       true,
       false,
       {},
       "starting"},
      {"registered long ago, not connected",
       "helper",
       SmStatus::Enabled,
       false,
       true,
       false,
       nullptr,
       false,
       true,
       false,
       {},
       "not_running"},
      {"no disk access",
       "helper",
       SmStatus::Enabled,
       false,
       true,
       true,
       line("no_fda"),
       false,
       true,
       false,
       {},
       "needs_fda"},
      {"outdated and enabled: restarting",
       "helper",
       SmStatus::Enabled,
       false,
       true,
       true,
       line("running", 6),
       false,
       true,
       false,
       {},
       "restarting",
       "helper"},
      {"outdated awaiting approval",
       "helper",
       SmStatus::RequiresApproval,
       false,
       true,
       true,
       line("running", 6),
       false,
       true,
       false,
       {},
       "needs_approval",
       "helper"},
      {"outdated but not enabled runs on",
       "helper",
       SmStatus::Unknown,
       false,
       true,
       true,
       line("running", 6),
       false,
       true,
       false,
       {},
       "on",
       "helper",
       nullptr},
      {"the helper's eslogger is starting",
       "helper",
       SmStatus::Enabled,
       false,
       true,
       true,
       line("starting"),
       false,
       true,
       false,
       {},
       "starting"},
      {"eslogger failed: the warning names it",
       "helper",
       SmStatus::Enabled,
       false,
       true,
       true,
       line("failed"),
       false,
       true,
       false,
       {},
       "not_running",
       "default",
       "Ombrel Terminal Auditor can't watch processes (failed). Using the default collector."},
      {"eslogger failed within the first 25 s",
       "helper",
       SmStatus::Enabled,
       false,
       true,
       true,
       line("failed"),
       true,
       true,
       false,
       {},
       "starting"},
      {"running without a status word: not_running shows its line",
       "helper",
       SmStatus::Enabled,
       false,
       true,
       true,
       json{{"t", "status"}},
       false,
       true,
       false,
       {},
       "not_running"},
      {"regrant cleared once a current daemon runs",
       "helper",
       SmStatus::Enabled,
       false,
       true,
       true,
       line("running"),
       false,
       true,
       true,
       {},
       "on",
       "helper",
       nullptr,
       nullptr,
       true},
      {"regrant kept on a custom socket",
       "helper",
       SmStatus::Enabled,
       true,
       true,
       true,
       line("running"),
       false,
       true,
       true,
       {},
       "on",
       "helper",
       nullptr},
      {"regrant kept while the version is unknown",
       "helper",
       SmStatus::Enabled,
       false,
       true,
       true,
       line("running", std::nullopt),
       false,
       true,
       true,
       {},
       "on",
       "helper",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorInputs f;
    f.setting = c.setting;
    f.status = c.status;
    f.custom_socket = c.custom;
    f.os_supported = c.os;
    f.helper = helper(c.connected, c.status_line);
    f.recent_registration = c.recent;
    f.description_present = c.described;
    f.regrant = c.regrant;
    f.register_error = c.error;
    const CollectorView view = collector_status_value(f);
    const json& v = view.value;
    EXPECT_EQ(v["state"], c.state);
    EXPECT_EQ(v["active"], c.active);
    EXPECT_EQ(v["warning"], c.warning == "line" ? v["line"] : c.warning);
    EXPECT_EQ(v["register_error"], c.register_error);
    EXPECT_EQ(view.clear_regrant, c.clear_regrant);
    EXPECT_EQ(v["regrant_fda"], c.regrant && !c.clear_regrant);
    EXPECT_EQ(v["approval_needed"], std::string(c.state) == "needs_approval");
    EXPECT_EQ(v["line"], collector_line(view.state, c.regrant && !c.clear_regrant));
  }
}

TEST(CollectorStatus, ObjectHoldsTheHelpersFacts) {
  CollectorInputs f;
  f.setting = "helper";
  f.status = SmStatus::Enabled;
  f.helper = helper(true, json{{"t", "status"},
                               {"v", 6},
                               {"eslogger", "running"},
                               {"eslogger_detail", "ok"},
                               {"pktap", "failed"},
                               {"pktap_detail", "no capture device"},
                               {"files", 5},
                               {"security", "unsupported"},
                               {"files_detail", "fanotify"}});
  f.binary_present = true;
  f.description_present = true;
  f.legacy = true;
  const json v = collector_status_value(f).value;
  const std::set<std::string> keys{
      "choice",          "active",         "state",        "line",        "sm",
      "approval_needed", "register_error", "installed",    "legacy",      "bundled",
      "plist_bundled",   "connected",      "eslogger",     "pktap",       "files",
      "security",        "files_detail",   "outdated",     "regrant_fda", "helper_name",
      "helper_id",       "daemon_label",   "legacy_label", "version",     "eslogger_detail",
      "fda_missing",     "warning",        "events",       "dropped",     "helper_path",
      "pktap_detail"};
  std::set<std::string> got;
  for (const auto& [key, value] : v.items()) got.insert(key);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(v["state"], "restarting");
  EXPECT_EQ(v["outdated"], true);
  EXPECT_EQ(v["version"], 6);
  EXPECT_EQ(v["sm"], "enabled");
  EXPECT_EQ(v["installed"], true);
  EXPECT_EQ(v["legacy"], true);
  EXPECT_EQ(v["bundled"], true);
  EXPECT_EQ(v["plist_bundled"], true);
  EXPECT_EQ(v["files"], "") << "a member of another type reads as empty";
  EXPECT_EQ(v["security"], "unsupported");
  EXPECT_EQ(v["eslogger_detail"], "ok");
  EXPECT_EQ(v["pktap_detail"], "no capture device");
  EXPECT_EQ(v["events"], 42);
  EXPECT_EQ(v["dropped"], 3);
  EXPECT_EQ(v["helper_name"], "Ombrel Terminal Auditor");
  EXPECT_EQ(v["helper_id"], "com.vantrel.ombrelterminal.audit-helper");
  EXPECT_EQ(v["legacy_label"], "com.vantrel.ombrelterminal.audit-helper");
  EXPECT_EQ(v["daemon_label"], "com.vantrel.ombrelterminal.auditor");
  EXPECT_EQ(v["helper_path"],
            "/Applications/Ombrel Terminal.app/Contents/Helpers/Ombrel Terminal Auditor.app");

  // Running current, the packet capture's failure is the warning.
  f.helper.status = json{{"v", 7},
                         {"eslogger", "running"},
                         {"pktap", "failed"},
                         {"pktap_detail", "no capture device"}};
  EXPECT_EQ(collector_status_value(f).value["warning"],
            "Ombrel Terminal Auditor can't capture packets: no capture device");
  // A custom socket never reports the legacy install; a version outside 64 bits is none.
  f.custom_socket = true;
  f.helper.status = json{{"v", 18446744073709551615ull}, {"eslogger", "running"}};
  const json custom = collector_status_value(f).value;
  EXPECT_EQ(custom["legacy"], false);
  EXPECT_EQ(custom["version"], nullptr);
  EXPECT_EQ(custom["outdated"], false);
  // Disconnected, the last status line still gives its texts but nothing derived.
  f.helper.connected = false;
  f.helper.status = json{{"v", 6}, {"eslogger", "no_fda"}};
  const json gone = collector_status_value(f).value;
  EXPECT_EQ(gone["eslogger"], "no_fda");
  EXPECT_EQ(gone["fda_missing"], false);
  EXPECT_EQ(gone["outdated"], false);
}

TEST(CollectorStatus, LinesAndWords) {
  std::set<std::string_view> words, lines;
  for (int s = 0; s <= static_cast<int>(CollectorState::On); ++s) {
    words.insert(collector_state_word(static_cast<CollectorState>(s)));
    lines.insert(collector_line(static_cast<CollectorState>(s), false));
  }
  EXPECT_EQ(words.size(), 9u);
  EXPECT_EQ(lines.size(), 9u);
  EXPECT_EQ(collector_line(CollectorState::Starting, false),
            "Starting Ombrel Terminal Auditor\u2026");
  EXPECT_NE(collector_line(CollectorState::NeedsFda, true),
            collector_line(CollectorState::NeedsFda, false));
  EXPECT_TRUE(collector_line(CollectorState::NeedsFda, true)
                  .starts_with("Ombrel Terminal Auditor now runs from a new place"));
  EXPECT_NE(collector_line(CollectorState::NotRunning, false)
                .find("systemctl status com.vantrel.ombrelterminal.auditor.service"),
            std::string_view::npos);
  EXPECT_EQ(collector_line(CollectorState::On, true), collector_line(CollectorState::On, false));
  EXPECT_EQ(sm_status_word(SmStatus::RequiresApproval), "requires_approval");
  EXPECT_EQ(sm_status_word(static_cast<SmStatus>(9)), "unknown");
}

TEST(CollectorStatus, SystemVersionRule) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, bool> cases[] = {
      {"14.0\0"sv, true},         {"13.6.1\0"sv, false}, {"26.1\0"sv, true},
      {"+15.2\0"sv, true},        {"14\0"sv, false},     {"\0"sv, false},
      {"abc.1\0"sv, false},       {"-14.0\0"sv, false},  {"4294967296.0\0"sv, false},
      {"4294967295.0\0"sv, true}, {"1\xff.0"sv, false},  {"13.9"sv, false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(macos_version_at_least_14(text), expected) << text;
  }
}

TEST(CollectorStatus, CachedStatusKeepsOnlyKnownReads) {
  cache_sm_status(SmStatus::Enabled);
  EXPECT_EQ(cached_sm_status(), SmStatus::Enabled);
  settings::Settings unset(std::nullopt);
  EXPECT_EQ(audit_collector_setting(unset), "helper") << "an enabled daemon chooses the helper";
  cache_sm_status(SmStatus::Unknown);
  EXPECT_EQ(cached_sm_status(), std::nullopt);
  EXPECT_EQ(audit_collector_setting(unset), "default");
  cache_sm_status(SmStatus::NotFound);
  EXPECT_EQ(cached_sm_status(), SmStatus::NotFound);
}

TEST(CollectorStatus, PiecesAreLookedForBesideTheProgram) {
  test::TempDir dir;
  EXPECT_FALSE(auditor_places(dir.path()).binary);
  EXPECT_FALSE(auditor_places(dir.path()).description_present);
  EXPECT_FALSE(auditor_places(dir.path()).app) << "no bundle here";
  // Folders in their places don't count; a link to a program does.
  fs::create_directory(dir / "com.vantrel.ombrelterminal.auditor.service");
  fs::create_directory(dir / "real");
  test::write_file(dir / "real/helper", "#!/bin/sh\n");
  fs::create_symlink(dir / "real/helper", dir / "ombrel-audit-helper");
  const AuditorPlaces places = auditor_places(dir.path());
  EXPECT_EQ(places.binary, dir / "ombrel-audit-helper");
  EXPECT_FALSE(places.description_present);
  fs::remove(dir / "com.vantrel.ombrelterminal.auditor.service");
  test::write_file(dir / "com.vantrel.ombrelterminal.auditor.service", "[Unit]\n");
  EXPECT_TRUE(auditor_places(dir.path()).description_present);

  EXPECT_FALSE(legacy_auditor_installed(dir.path()));
  fs::create_directories(dir / "Library/PrivilegedHelperTools");
  // Any kind of entry, a dangling link included.
  fs::create_symlink(dir / "nowhere",
                     dir / "Library/PrivilegedHelperTools/com.vantrel.ombrelterminal.audit-helper");
  EXPECT_TRUE(legacy_auditor_installed(dir.path()));
}

}  // namespace
}  // namespace ot::audit
