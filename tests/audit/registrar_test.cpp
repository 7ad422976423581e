// The systemd registrar against a stand-in systemctl that records its arguments and answers as
// systemctl 252 does; the dry run's status words; and the unit file an install writes beside
// the programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "audit/audit_helper.hpp"
#include "audit/audit_store.hpp"
#include "platform/registrar.hpp"
#include "settings/settings.hpp"
#include "support/test_support.hpp"

namespace ot::platform {
namespace {

namespace fs = std::filesystem;

// The tests expect this name in the is-enabled and disable calls, from daemon_description_name(),
// and on the file installed beside the helper, so a rename has to reach all of them, along with
// the systemctl messages below that spell it out.
constexpr const char* kUnit = "com.vantrel.ombrelterminal.auditor.service";

// systemctl's stand-in: appends its arguments to "calls" and, for its first argument's verb,
// prints <verb>.out (to standard error for changes, as systemctl does) and exits with <verb>.rc.
struct FakeSystemctl {
  // Declared first because the two paths below are built from it during member initialization.
  test::TempDir dir;
  fs::path tool = dir / "systemctl";
  fs::path unit = dir / kUnit;

  FakeSystemctl() {
    // The script finds its own folder from $0, so the call log and the answers stay in this
    // temporary folder. A verb with no answer files prints nothing and exits with 0, so it counts
    // as success. In the branch for changes, >&2 has to come before 2>/dev/null; the other way
    // round, the answer itself would go to /dev/null.
    test::write_file(tool,
                     "#!/bin/sh\n"
                     "d=$(dirname \"$0\")\n"
                     "echo \"$*\" >> \"$d/calls\"\n"
                     "if [ \"$1\" = is-enabled ]; then cat \"$d/$1.out\" 2>/dev/null; else cat "
                     "\"$d/$1.out\" >&2 2>/dev/null; fi\n"
                     "exit $(cat \"$d/$1.rc\" 2>/dev/null || echo 0)\n");
    fs::permissions(tool, fs::perms::owner_all);
    test::write_file(unit, "[Unit]\n");
  }
  // An answer belongs to its verb and stands until the next one for that verb, so a test can
  // change what is-enabled says and leave disable as it was.
  void answer(const std::string& verb, const std::string& out, int rc) {
    test::write_file(dir / (verb + ".out"), out);
    test::write_file(dir / (verb + ".rc"), std::to_string(rc));
  }
  // The log only exists after a first run, so an empty string means systemctl was never started.
  std::string calls() const {
    return fs::exists(dir / "calls") ? test::read_file(dir / "calls") : std::string();
  }
  // Each call makes a new registrar, so no status kept by an earlier one can reach the next check.
  std::unique_ptr<Registrar> registrar() const { return system_registrar(unit, tool); }
};

TEST(SystemdRegistrar, StatusFromIsEnabled) {
  FakeSystemctl fake;
  // The exit status alone doesn't settle the result: 1 appears here with NotRegistered, NotFound
  // and Unknown, and 0 with Enabled and Unknown. The word has to match whole, so enabled-runtime
  // isn't Enabled, yet it may follow a warning line.
  const struct {
    const char* out;
    int rc;
    DaemonStatus status;
  } cases[] = {
      {"enabled\n", 0, DaemonStatus::Enabled},
      {"disabled\n", 1, DaemonStatus::NotRegistered},
      {"Failed to get unit file state for com.vantrel.ombrelterminal.auditor.service: No such "
       "file or directory\n",
       1, DaemonStatus::NotFound},
      {"not-found\n", 4, DaemonStatus::NotFound},
      {"static\n", 0, DaemonStatus::Unknown},
      {"masked\n", 1, DaemonStatus::Unknown},
      {"linked\n", 1, DaemonStatus::Unknown},
      {"Warning: the unit file changed on disk.\nenabled\n", 0, DaemonStatus::Enabled},
      {"enabled-runtime\n", 0, DaemonStatus::Unknown},
  };
  for (const auto& c : cases) {
    fake.answer("is-enabled", c.out, c.rc);
    EXPECT_EQ(fake.registrar()->status(), c.status) << c.out;
  }
  // The loop left one line for each case; the text up to the first newline is enough to pin the
  // arguments.
  EXPECT_EQ(fake.calls().substr(0, fake.calls().find('\n')), std::string("is-enabled ") + kUnit);
  // A systemctl that can't be started says nothing about the unit, so the result is Unknown and
  // not NotFound.
  EXPECT_EQ(system_registrar(fake.unit, fake.dir / "missing")->status(), DaemonStatus::Unknown);
}

TEST(SystemdRegistrar, AnAnswerIsKeptUntilWhatSystemdReadsChanges) {
  FakeSystemctl fake;
  const fs::path wants = fake.dir / "multi-user.target.wants";
  fs::create_directory(wants);
  const auto count = [&] {
    const std::string calls = fake.calls();
    return std::count(calls.begin(), calls.end(), '\n');
  };
  fake.answer("is-enabled", "disabled\n", 1);
  // A single registrar serves this part of the test, since the kept answer lives in it. With an
  // hour as the age limit, age can't be what causes a new question.
  auto registrar =
      system_registrar(fake.unit, fake.tool, SystemdWatch{{wants}, std::chrono::hours(1)});
  EXPECT_EQ(registrar->status(), DaemonStatus::NotRegistered);
  EXPECT_EQ(registrar->status(), DaemonStatus::NotRegistered);
  EXPECT_EQ(count(), 1) << "nothing changed, so systemctl isn't asked again";

  // Enabling links the unit into a watched folder: the next status asks.
  fake.answer("is-enabled", "enabled\n", 0);
  fs::create_symlink(fake.unit, wants / kUnit);
  EXPECT_EQ(registrar->status(), DaemonStatus::Enabled);
  EXPECT_EQ(count(), 2);
  // So does a change of the unit file itself.
  test::write_file(fake.unit, "[Unit]\nDescription=changed\n");
  // The status is Enabled before and after the change, so only the count below shows that
  // systemctl was asked again.
  EXPECT_EQ(registrar->status(), DaemonStatus::Enabled);
  EXPECT_EQ(count(), 3);
  // The app's own change forgets the answer, even when systemctl touched nothing watched.
  EXPECT_EQ(registrar->unregister_daemon(), std::nullopt);
  fake.answer("is-enabled", "disabled\n", 1);
  EXPECT_EQ(registrar->status(), DaemonStatus::NotRegistered);
  // Three earlier runs, then the disable and the is-enabled that follows it, make five.
  EXPECT_EQ(count(), 5);
  // An answer that says nothing is never kept.
  fake.answer("is-enabled", "static\n", 0);
  // Removing the link changes the watched folder, which accounts for the first of the next two
  // runs; the second happens because Unknown wasn't kept, so 5 becomes 7.
  fs::remove(wants / kUnit);
  EXPECT_EQ(registrar->status(), DaemonStatus::Unknown);
  EXPECT_EQ(registrar->status(), DaemonStatus::Unknown);
  EXPECT_EQ(count(), 7);

  // An old answer is asked again whatever changed.
  fake.answer("is-enabled", "enabled\n", 0);
  // With an age limit of zero a kept answer is already too old at the next call, so both calls run
  // systemctl and 7 becomes 9.
  auto young =
      system_registrar(fake.unit, fake.tool, SystemdWatch{{wants}, std::chrono::milliseconds(0)});
  EXPECT_EQ(young->status(), DaemonStatus::Enabled);
  EXPECT_EQ(young->status(), DaemonStatus::Enabled);
  EXPECT_EQ(count(), 9);
}

TEST(SystemdRegistrar, RegisterEnablesTheUnitFileAndStartsIt) {
  FakeSystemctl fake;
  EXPECT_EQ(fake.registrar()->register_daemon(), std::nullopt);
  // Enabling passes the full path, which lets systemctl link a unit file from outside its own
  // search folders; disabling below passes only the name.
  EXPECT_EQ(fake.calls(), "enable --now " + fake.unit.string() + "\n");

  fake.answer("enable", "Failed to enable unit: Access denied\n", 1);
  // The error carries systemctl's own message without its final newline.
  EXPECT_EQ(fake.registrar()->register_daemon(),
            (RegistrarError{kRegistrarFailed, "Failed to enable unit: Access denied"}));
  // With no message to pass on, the text is built from the exit status, and the code stays
  // kRegistrarFailed instead of becoming 3.
  fake.answer("enable", "", 3);
  EXPECT_EQ(fake.registrar()->register_daemon(),
            (RegistrarError{kRegistrarFailed, "systemctl ended with exit status: 3"}))
      << "an exit status never stands for a code with a meaning";
  const auto missing = system_registrar(fake.unit, fake.dir / "missing")->register_daemon();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text,
            "couldn't run " + (fake.dir / "missing").string() + ": No such file or directory");
}

TEST(SystemdRegistrar, UnregisterDisablesByNameAndTakesAMissingUnitAsDone) {
  FakeSystemctl fake;
  EXPECT_EQ(fake.registrar()->unregister_daemon(), std::nullopt);
  EXPECT_EQ(fake.calls(), std::string("disable --now ") + kUnit + "\n");
  fake.answer("disable", "Failed to disable unit: Access denied\n", 1);
  EXPECT_EQ(fake.registrar()->unregister_daemon()->code, kRegistrarFailed);
  fake.answer("disable",
              "Failed to disable unit, unit com.vantrel.ombrelterminal.auditor.service does not "
              "exist.\n",
              1);
  // The exit status is 1 as in the denied case above, so the message is what separates a missing
  // unit from a failure.
  EXPECT_EQ(fake.registrar()->unregister_daemon()->code, kRegistrarNotFound);

  // End to end: turning detailed logging off with no unit left succeeds.
  auto opened = audit::open_audit_db(":memory:", 0);
  ASSERT_TRUE(opened);
  audit::Audit audit(":memory:", std::move(opened->db), std::string(audit::kDefaultHelperSocket));
  // The disable answer set above still stands, so the unit reads as enabled while disabling it
  // reports that it doesn't exist. The error code alone must not keep the state from reaching
  // "off".
  fake.answer("is-enabled", "enabled\n", 0);
  audit::Auditor::Options options;
  options.registrar = fake.registrar();
  options.program_folder = fake.dir.path();
  audit::Auditor auditor(std::move(options));
  settings::Settings settings(std::nullopt);
  auto off = audit::disable_detailed_logging(auditor, audit, settings);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["state"], "off");
  EXPECT_NE(fake.calls().find("disable --now"), std::string::npos);
}

TEST(SystemdRegistrar, ThePagesOpenNothingHere) {
  FakeSystemctl fake;
  auto registrar = fake.registrar();
  registrar->open_login_items();
  registrar->open_full_disk_access(fake.unit);
  EXPECT_EQ(fake.calls(), "");
  EXPECT_EQ(daemon_description_name(), kUnit);
  EXPECT_TRUE(daemon_system_supported());
}

TEST(DryRunRegistrar, StatusWords) {
  // No word at all means NotFound, while a word that isn't recognised means Unknown. Matching is
  // case-sensitive, as "Enabled" shows.
  EXPECT_EQ(daemon_status_from_word(std::nullopt), DaemonStatus::NotFound);
  EXPECT_EQ(daemon_status_from_word("not_registered"), DaemonStatus::NotRegistered);
  EXPECT_EQ(daemon_status_from_word("enabled"), DaemonStatus::Enabled);
  EXPECT_EQ(daemon_status_from_word("requires_approval"), DaemonStatus::RequiresApproval);
  EXPECT_EQ(daemon_status_from_word("not_found"), DaemonStatus::NotFound);
  EXPECT_EQ(daemon_status_from_word("Enabled"), DaemonStatus::Unknown);
  DryRunRegistrar dry;
  // The byte 0xFF never occurs in valid UTF-8.
  test::put_env("OT_SM_FAKE_STATUS", std::string("\xff"));
  EXPECT_EQ(dry.status(), DaemonStatus::NotFound) << "not UTF-8 counts as unset";
  test::put_env("OT_SM_FAKE_STATUS", std::string(""));
  EXPECT_EQ(dry.status(), DaemonStatus::Unknown);
  // Reading the status isn't recorded as a call.
  EXPECT_EQ(dry.calls(), std::vector<std::string>{});
}

TEST(AuditorInstall, UnitFileBesideTheInstalledHelper) {
  test::TempDir prefix;
  // The space makes quotes necessary in ExecStart, and the percent sign would start a specifier in
  // a unit file unless doubled.
  const fs::path root = prefix / "with space%";
  // This runs the real install step of the build tree, so the auditor component must be built
  // first. The single quotes keep the shell from splitting the prefix at its space.
  const std::string command = std::string("'") + OT_CMAKE_COMMAND + "' --install '" + OT_BUILD_DIR +
                              "' --component auditor --prefix '" + root.string() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path programs = root / "lib/ombrel-terminal";
  EXPECT_TRUE(fs::is_regular_file(programs / "ombrel-audit-helper"));
  const std::string unit = test::read_file(programs / kUnit);
  const std::string helper = (programs / "ombrel-audit-helper").string();
  std::string quoted;
  // Doubles each percent sign as the unit file must, so "with space%" is expected as "with
  // space%%".
  for (char c : helper) quoted += c == '%' ? std::string("%%") : std::string(1, c);
  // The newlines at both ends make this match a whole line, so extra arguments or a commented-out
  // entry would fail.
  EXPECT_NE(unit.find("\nExecStart=\"" + quoted + "\" --console-user\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
  // The installed folder is what the app reads as a full install.
  const audit::AuditorPlaces places = audit::auditor_places(programs);
  EXPECT_TRUE(places.description_present);
  EXPECT_TRUE(places.binary);
}

}  // namespace
}  // namespace ot::platform
