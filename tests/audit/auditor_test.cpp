// The process's auditor state over a scripted registrar and a hand-moved clock: what register
// and unregister make of the system's codes, the status built from a real `Audit` and options
// store, and the upkeep loop's start, regrant note and one-time re-registration.
#include <gtest/gtest.h>

#include <deque>

#include "audit/audit_helper.hpp"
#include "audit/audit_helper_upkeep.hpp"
#include "audit/audit_store.hpp"
#include "settings/settings.hpp"
#include "support/test_support.hpp"

namespace ot::audit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using platform::DaemonStatus;
using platform::RegistrarError;

// Answers statuses and errors as scripted; records what was asked.
class ScriptedRegistrar : public platform::Registrar {
 public:
  DaemonStatus status() override {
    calls.push_back("status");
    if (statuses.size() > 1) {
      const auto s = statuses.front();
      statuses.pop_front();
      return s;
    }
    return statuses.front();
  }
  std::optional<RegistrarError> register_daemon() override {
    calls.push_back("register");
    return register_error;
  }
  std::optional<RegistrarError> unregister_daemon() override {
    calls.push_back("unregister");
    return unregister_error;
  }
  void open_login_items() override { calls.push_back("open_login_items"); }
  void open_full_disk_access(const std::optional<std::filesystem::path>&) override {
    calls.push_back("open_fda");
  }
  // Only the operations that change something.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c != "status") out.push_back(c);
    }
    return out;
  }

  std::deque<DaemonStatus> statuses{DaemonStatus::NotRegistered};
  std::optional<RegistrarError> register_error;
  std::optional<RegistrarError> unregister_error;
  std::vector<std::string> calls;
};

struct AuditorFixture : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<ScriptedRegistrar> registrar = std::make_shared<ScriptedRegistrar>();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::shared_ptr<Auditor> auditor;
  std::shared_ptr<Audit> audit;
  settings::Settings settings{std::nullopt};

  void SetUp() override {
    cache_sm_status(SmStatus::Unknown);
    std::filesystem::create_directories(dir / "programs");
    std::filesystem::create_directories(dir / "root");
    auditor = make_auditor(true);
    auto opened = open_audit_db(":memory:", 0);
    ASSERT_TRUE(opened);
    audit = std::make_shared<Audit>(":memory:", std::move(opened->db),
                                    std::string(kDefaultHelperSocket));
  }

  std::shared_ptr<Auditor> make_auditor(bool os_supported) {
    Auditor::Options o;
    o.registrar = registrar;
    o.program_folder = dir / "programs";
    o.os_supported = os_supported;
    o.legacy_root = dir / "root";
    o.clock = [this] { return now; };
    return std::make_shared<Auditor>(std::move(o));
  }

  void describe_daemon() {
    test::write_file(dir / "programs/com.vantrel.ombrelterminal.auditor.service", "[Unit]\n");
  }

  void connect(std::optional<int> v, const char* eslogger = "running") {
    auto h = audit->helper_status()->lock();
    h->connected = true;
    h->status = json{{"t", "status"}, {"eslogger", eslogger}};
    if (v) (*h->status)["v"] = *v;
  }

  json status() { return collector_status(*auditor, *audit, settings); }
};

TEST_F(AuditorFixture, RegisterMapsTheSystemsCodes) {
  struct Case {
    int code;
    std::deque<DaemonStatus> after;
    std::optional<std::string> error;
  } cases[] = {
      {platform::kRegistrarAlreadyRegistered, {DaemonStatus::Enabled}, std::nullopt},
      {platform::kRegistrarLaunchDenied, {DaemonStatus::RequiresApproval}, std::nullopt},
      {platform::kRegistrarUnsigned,
       {DaemonStatus::NotRegistered},
       "This copy of Ombrel Terminal isn't signed, so macOS won't run its auditor."},
      {5, {DaemonStatus::NotFound}, "systemctl couldn't enable Ombrel Terminal Auditor: nope (5)"},
      // Failed, yet the daemon awaits approval after all: no error.
      {5, {DaemonStatus::RequiresApproval}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    registrar->register_error = RegistrarError{c.code, "nope"};
    registrar->statuses = c.after;
    const auto [status, error] = auditor->register_auditor();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(auditor->registration_error(), c.error);
    EXPECT_EQ(status, static_cast<SmStatus>(c.after.back()));
    EXPECT_EQ(cached_sm_status(), static_cast<SmStatus>(c.after.back()));
  }
  registrar->register_error.reset();
  registrar->statuses = {DaemonStatus::Unknown};
  EXPECT_EQ(auditor->register_auditor().second, std::nullopt);
  EXPECT_EQ(cached_sm_status(), std::nullopt) << "an unknown read clears the cache";
  EXPECT_EQ(auditor->sm_calls(), std::vector<std::string>{}) << "only the dry run records";
}

TEST_F(AuditorFixture, UnregisterTakesAMissingDaemonAsDone) {
  registrar->register_error = RegistrarError{platform::kRegistrarUnsigned, "x"};
  auditor->register_auditor();
  registrar->unregister_error = RegistrarError{platform::kRegistrarNotFound, "no such job"};
  EXPECT_EQ(auditor->unregister_auditor(),
            std::make_pair(SmStatus::NotRegistered, std::optional<std::string>()));
  registrar->unregister_error = RegistrarError{2, "Access denied"};
  EXPECT_EQ(auditor->unregister_auditor().second, "Access denied (2)");
  EXPECT_TRUE(auditor->registration_error()) << "unregistering leaves the last error alone";
}

TEST_F(AuditorFixture, StatusReadsTheStoreAndTheRegistrationMoment) {
  describe_daemon();
  ASSERT_TRUE(settings::settings_set(settings, "audit_collector", "helper"));
  registrar->statuses = {DaemonStatus::Enabled};
  EXPECT_EQ(status()["state"], "not_running") << "never registered in this process";
  auditor->mark_registration_now();
  now += 24999ms;
  EXPECT_EQ(status()["state"], "starting");
  now += 1ms;
  EXPECT_EQ(status()["state"], "not_running") << "25 whole seconds have passed";

  // The cached status is used while there is one: no read per status.
  const auto reads = registrar->calls.size();
  status();
  EXPECT_EQ(registrar->calls.size(), reads);

  // A current daemon on the default socket clears the regrant note in the store.
  ASSERT_TRUE(settings::settings_set(settings, "audit_regrant_fda", true));
  connect(7, "no_fda");
  EXPECT_EQ(status()["state"], "needs_fda");
  EXPECT_EQ(status()["line"], collector_line(CollectorState::NeedsFda, true));
  EXPECT_EQ(settings::settings_get(settings, "audit_regrant_fda"), json(true));
  connect(7);
  const json on = status();
  EXPECT_EQ(on["state"], "on");
  EXPECT_EQ(on["regrant_fda"], false);
  EXPECT_EQ(settings::settings_get(settings, "audit_regrant_fda"), json(false));

  // A custom socket: a legacy install is not looked at.
  std::filesystem::create_directories(dir / "root/Library/LaunchDaemons");
  test::write_file(dir / "root/Library/LaunchDaemons/com.vantrel.ombrelterminal.audit-helper.plist",
                   "");
  EXPECT_EQ(status()["legacy"], true);
  *audit->helper_socket()->lock() = (dir / "h.sock").string();
  EXPECT_EQ(status()["legacy"], false);
}

TEST_F(AuditorFixture, EnableAndDisable) {
  // Without a description file nothing is registered, but the choice is stored.
  registrar->statuses = {DaemonStatus::NotFound};
  auto on = enable_detailed_logging(*auditor, *audit, settings);
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["state"], "unavailable");
  EXPECT_EQ(registrar->changes(), std::vector<std::string>{});
  EXPECT_EQ(settings::settings_get_str(settings, "audit_collector"), "helper");

  describe_daemon();
  registrar->register_error = RegistrarError{platform::kRegistrarUnsigned, "x"};
  auto refused = enable_detailed_logging(*auditor, *audit, settings);
  EXPECT_EQ(refused,
            std::unexpected(std::string(
                "This copy of Ombrel Terminal isn't signed, so macOS won't run its auditor.")));
  EXPECT_EQ(registrar->changes(), std::vector<std::string>{"register"});
  EXPECT_EQ(status()["warning"], status()["register_error"]);

  // Off: the error is forgotten and a registered daemon unregistered.
  registrar->statuses = {DaemonStatus::Enabled};
  auto off = disable_detailed_logging(*auditor, *audit, settings);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["state"], "off");
  EXPECT_EQ(auditor->registration_error(), std::nullopt);
  EXPECT_EQ(registrar->changes(), (std::vector<std::string>{"register", "unregister"}));
  // Already unregistered: nothing more to do.
  registrar->statuses = {DaemonStatus::NotRegistered};
  ASSERT_TRUE(disable_detailed_logging(*auditor, *audit, settings));
  EXPECT_EQ(registrar->changes().size(), 2u);
  // Enabled already: enable registers nothing.
  registrar->statuses = {DaemonStatus::Enabled};
  ASSERT_TRUE(enable_detailed_logging(*auditor, *audit, settings));
  EXPECT_EQ(registrar->changes().size(), 2u);
}

// Runs the upkeep for a number of polls; each sleep moves the clock.
void run_upkeep(AuditorFixture& f, Auditor& auditor, int polls,
                const std::function<void(int)>& before_poll = {}) {
  int left = polls;
  int poll = 0;
  auditor_upkeep(auditor, *f.audit, f.settings,
                 {.sleep = [&](std::chrono::milliseconds d) { f.now += d; },
                  .keep_going =
                      [&] {
                        if (before_poll) before_poll(poll++);
                        return left-- > 0;
                      }});
}

TEST_F(AuditorFixture, UpkeepRegistersAtStartWhenTheHelperIsChosen) {
  describe_daemon();
  run_upkeep(*this, *auditor, 0);
  EXPECT_EQ(registrar->changes(), std::vector<std::string>{}) << "the helper isn't chosen";
  ASSERT_TRUE(settings::settings_set(settings, "audit_collector", "helper"));
  run_upkeep(*this, *auditor, 0);
  EXPECT_EQ(registrar->changes(), std::vector<std::string>{"register"});
  // Registered on a system too old for it: taken back.
  registrar->calls.clear();
  registrar->statuses = {DaemonStatus::RequiresApproval};
  run_upkeep(*this, *make_auditor(false), 0);
  EXPECT_EQ(registrar->changes(), std::vector<std::string>{"unregister"});
}

TEST_F(AuditorFixture, UpkeepPollsEveryTwoSecondsAndNotesALegacyInstall) {
  registrar->statuses = {DaemonStatus::NotRegistered, DaemonStatus::NotRegistered,
                         DaemonStatus::Enabled};
  const auto start = now;
  run_upkeep(*this, *auditor, 3);
  EXPECT_EQ(now - start, 6s);
  EXPECT_EQ(cached_sm_status(), SmStatus::Enabled) << "the cache follows the polls";
  EXPECT_EQ(settings::settings_get(settings, "audit_regrant_fda"), std::nullopt);

  std::filesystem::create_directories(dir / "root/Library/PrivilegedHelperTools");
  test::write_file(dir / "root/Library/PrivilegedHelperTools/Ombrel Terminal Auditor", "");
  run_upkeep(*this, *auditor, 1);
  EXPECT_EQ(settings::settings_get(settings, "audit_regrant_fda"), json(true));
  // Set once only: a later false stays.
  ASSERT_TRUE(settings::settings_set(settings, "audit_regrant_fda", false));
  run_upkeep(*this, *auditor, 1);
  EXPECT_EQ(settings::settings_get(settings, "audit_regrant_fda"), json(false));
}

TEST_F(AuditorFixture, UpkeepReregistersAnOutdatedDaemonOnce) {
  ASSERT_TRUE(settings::settings_set(settings, "audit_collector", "helper"));
  registrar->statuses = {DaemonStatus::Enabled};
  connect(6);
  // 12 polls at 2 s: outdated since the first, more than 24 s gone at the 14th.
  run_upkeep(*this, *auditor, 13);
  EXPECT_EQ(registrar->changes(), std::vector<std::string>{});
  registrar->calls.clear();
  const auto before = now;
  run_upkeep(*this, *auditor, 30);
  EXPECT_EQ(registrar->changes(), (std::vector<std::string>{"unregister", "register"}))
      << "once per run of the loop";
  EXPECT_EQ(now - before, 61s) << "a 1 s pause between the two";

  // A disconnection restarts the count.
  registrar->calls.clear();
  run_upkeep(*this, *auditor, 20,
             [&](int poll) { audit->helper_status()->lock()->connected = poll % 10 != 9; });
  EXPECT_EQ(registrar->changes(), std::vector<std::string>{});
  // Not on a custom socket.
  *audit->helper_socket()->lock() = (dir / "h.sock").string();
  run_upkeep(*this, *auditor, 30);
  EXPECT_EQ(registrar->changes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ot::audit
