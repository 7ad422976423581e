// The updater against a loopback HTTPS host with per-run keys and a windowless application:
// check, download with progress, verify, install and restart; every bad package; the rules of
// automatic checks and the put-off prompt; version-list failures and its size cap; the history
// file; and the guards around installing.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "package_maker.hpp"
#include "settings/settings.hpp"
#include "support/windowless_app.hpp"
#include "terms/terms_flag.hpp"
#include "update_fixture.hpp"
#include "updates/update_checks.hpp"
#include "updates/update_install.hpp"
#include "updates/update_log.hpp"
#include "updates/updates_state.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ot::updates::UpdaterFields;
using ot::updates::Updates;

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OT_DATA_DIR", data_.path().c_str(), 1);
    ::unsetenv("OT_SMOKE");
    ot::terms::set_terms_accepted(true);
    app_.state().manage(std::make_shared<ot::settings::Settings>(data_ / "settings.json"));
  }
  Updates& updates(ot::updates::UpdaterConfig config) {
    updates_ = std::make_shared<Updates>(std::move(config));
    app_.state().manage(updates_);
    return *updates_;
  }
  ot::settings::Settings& settings() { return *app_.state().get<ot::settings::Settings>(); }
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    for (const auto& [event, payload] : app_.emitted()) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
  // A signed feed at latest.json offering version with the package at pkg.tar.gz.
  void offer(const std::string& version, const std::string& package) {
    host_.put_feed("latest.json", version, "pkg.tar.gz",
                   host_.put_signed("pkg.tar.gz", package, version));
  }

  ot::test::TempDir data_;
  ot::test::UpdateHost host_;
  ot::test::WindowlessApp app_;
  std::shared_ptr<Updates> updates_;
};

TEST_F(Updater, ChecksDownloadsWithProgressAndIsReady) {
  std::string package(1000000, 'p');
  offer("0.1.6", package);
  host_.put("releases.json",
            R"({"releases":[{"version":"0.1.6","date":"2026-12-10","notes":"Six"},)"
            R"({"version":"0.1.5","notes":"Five"}]})");
  auto& u = updates(host_.config());

  json status = ot::updates::check_for_update(app_, u, false);
  EXPECT_EQ(status["state"], "available");
  EXPECT_EQ(status["available"],
            (json{{"version", "0.1.6"}, {"notes", "Fixes."}, {"date", "2026-12-10T09:00:00Z"}}));
  EXPECT_EQ(status["configured"], true);
  EXPECT_TRUE(status["checked_at"].is_number_unsigned());
  auto found = events("update-available");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["auto"], false);
  EXPECT_EQ(found[0]["prompt"], false);  // a manual check never prompts

  // The version list was read and kept, pretty and private.
  json log = ot::updates::update_log_value(u, std::nullopt);
  EXPECT_EQ(log["source"], "releases");
  EXPECT_EQ(log["available"][0]["notes"], "Six");
  EXPECT_EQ(log["installed"]["notes"], "Five");
  const fs::path history = data_ / "update-history.json";
  struct stat info {};
  ASSERT_EQ(::stat(history.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(ot::test::read_file(history).find("\n  \"releases\": [\n    {"), std::string::npos);
  // An equal merge leaves the file alone.
  const auto written = fs::last_write_time(history);
  fs::last_write_time(history, written - std::chrono::hours(1));
  u.merge_history({{"0.1.6", "2026-12-10", "Six", true}});
  EXPECT_EQ(fs::last_write_time(history), written - std::chrono::hours(1));

  status = ot::updates::download_update(app_, u);
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["progress"], nullptr);
  auto progress = events("update-progress");
  ASSERT_FALSE(progress.empty());
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p["total"], 1000000);
    const std::uint64_t done = p["done"];
    EXPECT_TRUE(done - last >= 10000 || done == 1000000) << done;
    last = done;
  }
  EXPECT_EQ(last, 1000000u);
  EXPECT_LE(progress.size(), 101u);

  // Nothing more to do: no request, no event.
  const auto before = app_.emitted().size();
  EXPECT_EQ(ot::updates::download_update(app_, u)["state"], "ready");
  EXPECT_EQ(app_.emitted().size(), before);
}

TEST_F(Updater, UnknownLengthReportsEvery256KiB) {
  const std::string package(700000, 'q');
  host_.put_feed("latest.json", "0.1.6", "nolength/pkg.tar.gz",
                 host_.put_signed("pkg.tar.gz", package, "0.1.6"));
  auto& u = updates(host_.config());
  ot::updates::check_for_update(app_, u, false);
  EXPECT_EQ(ot::updates::download_update(app_, u)["state"], "ready");
  auto progress = events("update-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["total"], nullptr);
  EXPECT_GE(progress[0]["done"].get<std::uint64_t>(), 262144u);
  EXPECT_GE(progress[1]["done"].get<std::uint64_t>() - progress[0]["done"].get<std::uint64_t>(),
            262144u);
}

TEST_F(Updater, BadPackagesEndInErrorAndAreNeverKept) {
  const std::string package = "the package";
  host_.make_key("other");
  std::string flipped_sig = host_.put_signed("flip.tar.gz", package, "0.1.6");
  std::string other_key = host_.put_signed("other.tar.gz", package, "0.1.6", "other");
  std::string other_version = host_.put_signed("ver.tar.gz", package, "0.1.7");
  std::string good = host_.put_signed("good.tar.gz", package, "0.1.6");
  host_.put("flip.tar.gz", "the packagf");
  struct Case {
    const char* file;
    std::string signature;
    const char* error;
  } cases[] = {
      {"flip.tar.gz", flipped_sig, "doesn't match"},
      {"other.tar.gz", other_key, "another key"},
      {"ver.tar.gz", other_version, "another version"},
      {"gone.tar.gz", good, "Download request failed with status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    host_.put_feed("latest.json", "0.1.6", c.file, c.signature);
    auto& u = updates(host_.config());
    ot::updates::check_for_update(app_, u, false);
    json status = ot::updates::download_update(app_, u);
    EXPECT_EQ(status["state"], "error") << c.file;
    const std::string error = status["error"];
    EXPECT_EQ(error.rfind("Couldn't download the update: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(status["available"]["version"], "0.1.6");  // the update stays for another try
    auto restart = ot::updates::restart_with_update(app_, u);
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error(), "The update isn't downloaded yet.");
  }
}

TEST_F(Updater, APackagePastTheCapIsRefusedWithOrWithoutItsLength) {
  const std::string package(200000, 'p');
  for (const char* path : {"pkg.tar.gz", "nolength/pkg.tar.gz"}) {
    host_.put_feed("latest.json", "0.1.6", path, host_.put_signed("pkg.tar.gz", package, "0.1.6"));
    auto config = host_.config();
    config.max_package_bytes = 199999;
    auto& u = updates(config);
    ot::updates::check_for_update(app_, u, false);
    json status = ot::updates::download_update(app_, u);
    EXPECT_EQ(status["error"],
              "Couldn't download the update: the package is larger than this build accepts")
        << path;
    EXPECT_EQ(status["progress"], nullptr);
  }
}

// A host that sends its headers and then goes quiet: the check and the download each end after
// their own timeout, not the server's lifetime.
TEST_F(Updater, AStalledFeedOrPackageEndsAfterItsTimeout) {
  using Clock = std::chrono::steady_clock;
  const std::string package(1000, 'p');
  host_.put_feed("stalled.json", "0.1.6", "stall/pkg.tar.gz",
                 host_.put_signed("pkg.tar.gz", package, "0.1.6"));
  host_.put_feed("latest.json", "0.1.6", "stall/pkg.tar.gz",
                 host_.put_signed("pkg.tar.gz", package, "0.1.6"));

  auto config = host_.config("stall/stalled.json");
  config.feed_timeout_s = 1;
  auto start = Clock::now();
  json status = ot::updates::check_for_update(app_, updates(config), false);
  auto took = Clock::now() - start;
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["error"].get<std::string>().rfind("Couldn't check for updates: ", 0), 0u)
      << status["error"];
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));

  config = host_.config();
  config.stall_timeout_s = 1;
  auto& u = updates(config);
  ASSERT_EQ(ot::updates::check_for_update(app_, u, false)["state"], "available");
  start = Clock::now();
  status = ot::updates::download_update(app_, u);
  took = Clock::now() - start;
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["error"].get<std::string>().rfind("Couldn't download the update: ", 0), 0u)
      << status["error"];
  EXPECT_EQ(status["progress"], nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(events("update-progress").empty());
}

// A host that keeps sending, a byte at a time, is as stuck as one that sends nothing: under the
// low-speed bound for its window the download fails like any broken transfer. The bound comes
// from the test build's variable, as a windowed test would set it.
TEST_F(Updater, ATricklingPackageEndsBelowTheLowSpeedBound) {
  using Clock = std::chrono::steady_clock;
  const std::string package(100000, 'p');
  host_.put_feed("latest.json", "0.1.6", "trickle/pkg.tar.gz",
                 host_.put_signed("pkg.tar.gz", package, "0.1.6"));
  ::setenv("OT_TEST_UPDATE_FEED", host_.url("latest.json").c_str(), 1);
  ::setenv("OT_TEST_UPDATE_PUBKEY", ot::test::base64_of(host_.public_key()).c_str(), 1);
  ::setenv("OT_TEST_UPDATE_CA", host_.ca_file().c_str(), 1);
  ::setenv("OT_TEST_UPDATE_LOW_SPEED", "1024/2", 1);
  const auto config = ot::updates::build_updater_config();
  EXPECT_EQ(config.low_speed_bytes, 1024);
  EXPECT_EQ(config.stall_timeout_s, 2);
  auto& u = updates(config);
  ASSERT_EQ(ot::updates::check_for_update(app_, u, false)["state"], "available");

  const auto start = Clock::now();
  json status = ot::updates::download_update(app_, u);
  const auto took = Clock::now() - start;
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["error"].get<std::string>().rfind("Couldn't download the update: ", 0), 0u)
      << status["error"];
  EXPECT_EQ(status["progress"], nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(20));

  // Only a well-formed bound is taken; anything else leaves the built-in one.
  for (const char* bad : {"1024", "0/2", "1024/0", "-1/2", "1024/2x", "x/2"}) {
    ::setenv("OT_TEST_UPDATE_LOW_SPEED", bad, 1);
    const auto ignored = ot::updates::build_updater_config();
    EXPECT_EQ(ignored.low_speed_bytes, 0) << bad;
    EXPECT_EQ(ignored.stall_timeout_s, 0) << bad;
  }
}

TEST_F(Updater, CheckOutcomesAndTheirStates) {
  auto& u = updates(host_.config());
  // A failed manual check says why; a failed automatic one puts the state back, without text.
  json status = ot::updates::check_for_update(app_, u, false);
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["error"].get<std::string>().rfind("Couldn't check for updates: ", 0), 0u);
  EXPECT_NE(status["error"].get<std::string>().find("404 Not Found"), std::string::npos);

  offer("0.1.6", "pkg");
  EXPECT_EQ(ot::updates::check_for_update(app_, u, false)["state"], "available");
  EXPECT_EQ(ot::updates::download_update(app_, u)["state"], "ready");
  // The same version and address keep the download.
  EXPECT_EQ(ot::updates::check_for_update(app_, u, false)["state"], "ready");
  // An automatic pass asks no feed while a download waits: it offers it again.
  fs::remove(host_.folder() / "www" / "latest.json");
  const auto offers = events("update-available").size();
  status = ot::updates::check_for_update(app_, u, true);
  EXPECT_EQ(status["state"], "ready");
  ASSERT_EQ(events("update-available").size(), offers + 1);
  EXPECT_EQ(events("update-available").back()["auto"], true);
  // A manual check does ask, and its failure keeps the pending update.
  status = ot::updates::check_for_update(app_, u, false);
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["available"]["version"], "0.1.6");
  // Another address for the same version drops the download.
  host_.put_feed("latest.json", "0.1.6", "redirect/pkg.tar.gz",
                 host_.put_signed("pkg.tar.gz", "pkg", "0.1.6"));
  EXPECT_EQ(ot::updates::check_for_update(app_, u, false)["state"], "available");
  // Through the redirect, the package still downloads and verifies.
  EXPECT_EQ(ot::updates::download_update(app_, u)["state"], "ready");
  // A feed no newer than the running version: up to date, nothing pending.
  offer("0.1.5", "pkg");
  status = ot::updates::check_for_update(app_, u, false);
  EXPECT_EQ(status["state"], "current");
  EXPECT_EQ(status["available"], nullptr);

  // Automatic failure after a found update: state back to "available", no error text, one line.
  offer("0.1.6", "pkg");
  ot::updates::check_for_update(app_, u, false);
  fs::remove(host_.folder() / "www" / "latest.json");
  ot::test::StderrCapture capture(data_ / "stderr");
  status = ot::updates::check_for_update(app_, u, true);
  EXPECT_EQ(
      capture.finish().rfind("update check failed: the update feed answered 404 Not Found", 0), 0u);
  EXPECT_EQ(status["state"], "available");
  EXPECT_EQ(status["error"], nullptr);

  // A feed past 1 MiB is refused; so is a package address that isn't https.
  host_.put("latest.json", std::string(1024 * 1024 + 1, ' '));
  status = ot::updates::check_for_update(app_, u, false);
  EXPECT_EQ(status["error"], "Couldn't check for updates: the update feed is too large");
  host_.put(
      "latest.json",
      json{{"version", "0.1.7"}, {"url", "http://127.0.0.1/p"}, {"signature", "AA=="}}.dump());
  status = ot::updates::check_for_update(app_, u, false);
  EXPECT_EQ(status["error"],
            "Couldn't check for updates: the update feed's package address isn't https");

  // A failed automatic check after a failed manual one: still "error", and still saying why.
  fs::remove(host_.folder() / "www" / "latest.json");
  ot::test::StderrCapture quiet(data_ / "stderr-again");
  const json manual_error = status["error"];
  status = ot::updates::check_for_update(app_, u, true);
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["error"], manual_error);
}

// "Check now" while the automatic check asks the feed is told "checking"; when that check finds
// nothing, every window still hears how it ended, or the section would show "checking…" for good.
TEST_F(Updater, EveryCheckThatRanTellsTheWindowsHowItEnded) {
  host_.put("latest.json", R"({"version":"0.1.5"})");  // 19 bytes, a byte every 0.1 s
  auto& u = updates(host_.config("trickle/latest.json"));
  std::thread automatic([&] { ot::updates::check_for_update(app_, u, true); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (u.locked([](UpdaterFields& f) { return f.state; }) != "checking" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  json manual = ot::updates::check_for_update(app_, u, false);
  automatic.join();
  EXPECT_EQ(manual["state"], "checking");
  auto ended = events("update-status");
  ASSERT_EQ(ended.size(), 1u);  // the skipped manual check sent nothing
  EXPECT_EQ(ended[0]["state"], "current");
  EXPECT_EQ(ended[0]["error"], nullptr);

  // Every outcome is told: a failure and a found update too.
  fs::remove(host_.folder() / "www" / "latest.json");
  auto& v = updates(host_.config());
  ot::updates::check_for_update(app_, v, false);
  offer("0.1.6", "pkg");
  ot::updates::check_for_update(app_, v, false);
  ended = events("update-status");
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[1]["state"], "error");
  EXPECT_EQ(ended[2]["state"], "available");
}

TEST_F(Updater, AutomaticPassesAndThePutOffPrompt) {
  offer("0.1.6", "pkg");
  auto& u = updates(host_.config());
  const std::uint64_t now = ot::updates::updater_now(u);
  ASSERT_TRUE(ot::settings::settings_set(settings(), "update_last_check", now - 60));
  // The launch pass checks whatever the last check's age; later passes wait 12 hours.
  EXPECT_FALSE(ot::updates::auto_check_step(app_, u, false));
  EXPECT_TRUE(ot::updates::auto_check_step(app_, u, true));
  auto offers = events("update-available");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["prompt"], true);
  // Read again: the checks above take their time on a loaded machine, and the bound is exact.
  const std::uint64_t later = ot::updates::updater_now(u);
  ASSERT_TRUE(ot::settings::settings_set(settings(), "update_last_check", later - 43190));
  EXPECT_FALSE(ot::updates::auto_check_step(app_, u, false));
  ASSERT_TRUE(ot::settings::settings_set(settings(), "update_last_check", later - 43201));
  EXPECT_TRUE(ot::updates::auto_check_step(app_, u, false));
  // A last check in the future holds nothing back.
  ASSERT_TRUE(ot::settings::settings_set(settings(), "update_last_check", now + 5000));
  EXPECT_TRUE(ot::updates::auto_check_step(app_, u, false));

  // Later holds the prompt for that exact version until the next automatic check.
  EXPECT_FALSE(ot::updates::put_off_prompt(app_, u, "v0.1.6"));
  EXPECT_FALSE(ot::updates::put_off_prompt(app_, u, ""));
  EXPECT_TRUE(ot::updates::put_off_prompt(app_, u, "0.1.6"));
  EXPECT_EQ(events("update-prompt-later").back(), (json{{"version", "0.1.6"}}));
  const json info = {{"version", "0.1.6"}, {"notes", ""}, {"date", nullptr}};
  ot::updates::emit_update_available(app_, u, info, true);
  EXPECT_EQ(events("update-available").back()["prompt"], false);
  // With blanks around it, the put-off names another text and holds nothing back.
  EXPECT_TRUE(ot::updates::put_off_prompt(app_, u, " 0.1.6 "));
  ot::updates::emit_update_available(app_, u, info, true);
  EXPECT_EQ(events("update-available").back()["prompt"], true);
  // An until more than 12 hours ahead (a clock set back) holds nothing back.
  u.locked([&](UpdaterFields& f) { f.put_off = {{"0.1.6", now + 43200 + 3600}}; });
  ot::updates::emit_update_available(app_, u, info, true);
  EXPECT_EQ(events("update-available").back()["prompt"], true);

  // Automatic checks off: no pass checks, not even the first.
  ASSERT_TRUE(ot::settings::settings_set(settings(), "update_auto", false));
  EXPECT_FALSE(ot::updates::auto_check_step(app_, u, true));
}

TEST_F(Updater, VersionListFailuresFallBackToTheOfferedRecord) {
  auto& u = updates(host_.config());
  std::string exactly(ot::updates::kMaxVersionListBytes, ' ');
  const std::string list = R"({"releases":[{"version":"0.1.6","notes":"listed"}]})";
  exactly.replace(0, list.size(), list);
  struct Case {
    const char* why;
    std::optional<std::string> body;  // none: 404
    const char* source;
    const char* logged;  // "": nothing
  } cases[] = {
      {"missing", std::nullopt, "latest", "the version list answered 404 Not Found"},
      {"not JSON", std::string("nope"), "latest", "not a version list: "},
      {"over the cap", exactly + " ", "latest", "the version list is too large"},
      {"at the cap", exactly, "releases", ""},
      {"lacks the offer", std::string(R"({"releases":[{"version":"0.1.4"}]})"), "latest", ""},
  };
  offer("0.1.6", "pkg");
  for (const auto& c : cases) {
    fs::remove(host_.folder() / "www" / "releases.json");
    if (c.body) host_.put("releases.json", *c.body);
    ot::updates::Release offered{"0.1.6", "2026-12-10", "offered", true};
    ot::test::StderrCapture capture(data_ / "stderr");
    EXPECT_EQ(ot::updates::fetch_version_list(u, offered), c.source) << c.why;
    const std::string logged = capture.finish();
    if (*c.logged) {
      EXPECT_EQ(logged.rfind("update log: couldn't read the version list: ", 0), 0u) << logged;
      EXPECT_NE(logged.find(c.logged), std::string::npos) << c.why << ": " << logged;
    } else {
      EXPECT_EQ(logged, "") << c.why;
    }
    const auto history = u.history();
    ASSERT_FALSE(history.empty()) << c.why;
    EXPECT_EQ(history.front().version, "0.1.6") << c.why;
  }
  // A redirect is not followed, and without an offer the log is what the cache held.
  auto redirected = host_.config("redirect/latest.json");
  updates_ = std::make_shared<Updates>(redirected);
  ot::test::StderrCapture capture(data_ / "stderr");
  EXPECT_EQ(ot::updates::fetch_version_list(*updates_, std::nullopt), "local");
  EXPECT_NE(capture.finish().find("the version list answered 302 Found"), std::string::npos);
  EXPECT_EQ(updates_->history().front().notes, "offered");
}

// A program that answers --version as the given version; any other start ends at once.
std::string answering(const std::string& version) {
  return "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'ombrel " + version +
         "'; exit 0; }\nexit 0\n";
}

TEST_F(Updater, InstallsOverTheApplicationFolderAndAsksForTheRestart) {
  const fs::path app_dir = data_ / "Ombrel";
  fs::create_directories(app_dir);
  ot::test::write_file(app_dir / "ombrel", "old");
  const std::string package = ot::test::make_package(
      {{ot::test::PackageEntry::Kind::File, "Ombrel/ombrel", answering("0.1.6"), 0755},
       {ot::test::PackageEntry::Kind::File, "Ombrel/app/lib.so", "library", 0644}});
  offer("0.1.6", package);
  auto config = host_.config();
  config.executable = app_dir / "ombrel";
  config.required_files = {"app/lib.so"};
  auto& u = updates(config);
  auto hooks = std::make_shared<ot::updates::UpdateHooks>();
  std::promise<void> restarted;
  hooks->restart = [&](ot::shell::App&) { restarted.set_value(); };
  app_.state().manage(hooks);

  ot::updates::check_for_update(app_, u, false);
  ASSERT_EQ(ot::updates::download_update(app_, u)["state"], "ready");
  // Only one install at a time.
  u.locked([](UpdaterFields& f) { f.state = "installing"; });
  auto twice = ot::updates::restart_with_update(app_, u);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "The update is already being installed.");
  u.locked([](UpdaterFields& f) { f.state = "ready"; });

  auto reply = ot::updates::restart_with_update(app_, u);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (json{{"restarting", true}}));
  EXPECT_EQ(ot::test::read_file(app_dir / "ombrel"), answering("0.1.6"));
  EXPECT_EQ(restarted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ot::updates::update_status_value(app_, u)["state"], "installing");
}

// The unpacked copy must be whole before it replaces the running one: a package without a file
// the program loads, or whose program doesn't start or answers another version, is refused and
// the running copy stays as it was, with nothing left beside it.
TEST_F(Updater, AnUnpackedCopyThatIsntWholeNeverReplacesTheRunningOne) {
  using Kind = ot::test::PackageEntry::Kind;
  const ot::test::PackageEntry library{Kind::File, "Ombrel/app/lib.so", "library", 0644};
  const char* loader_fails =
      "#!/bin/sh\necho \"Ombrel: couldn't load the application: app/lib.so: bad ELF\" >&2\nexit "
      "1\n";
  struct Case {
    const char* why;
    std::vector<ot::test::PackageEntry> entries;
    const char* error;
  } cases[] = {
      {"no library",
       {{Kind::File, "Ombrel/ombrel", answering("0.1.6"), 0755}},
       "Couldn't install the update: the package has no app/lib.so"},
      {"not a program",
       {{Kind::File, "Ombrel/ombrel", "not a program", 0755}, library},
       "Couldn't install the update: the new version doesn't start"},
      {"library doesn't load",
       {{Kind::File, "Ombrel/ombrel", loader_fails, 0755}, library},
       "Couldn't install the update: the new version doesn't start (exit status: 1): Ombrel: "
       "couldn't load the application: app/lib.so: bad ELF"},
      {"another version",
       {{Kind::File, "Ombrel/ombrel", answering("0.1.5"), 0755}, library},
       "Couldn't install the update: the new version says it is \"ombrel 0.1.5\", not 0.1.6"},
  };
  for (const auto& c : cases) {
    ot::test::TempDir place;
    const fs::path app_dir = place / "Ombrel";
    fs::create_directories(app_dir / "app");
    ot::test::write_file(app_dir / "ombrel", "old");
    ot::test::write_file(app_dir / "app" / "lib.so", "old library");
    offer("0.1.6", ot::test::make_package(c.entries));
    auto config = host_.config();
    config.executable = app_dir / "ombrel";
    config.required_files = {"app/lib.so"};
    auto& u = updates(config);
    auto hooks = std::make_shared<ot::updates::UpdateHooks>();
    bool restarted = false;
    hooks->restart = [&](ot::shell::App&) { restarted = true; };
    app_.state().manage(hooks);
    ot::updates::check_for_update(app_, u, false);
    ASSERT_EQ(ot::updates::download_update(app_, u)["state"], "ready") << c.why;
    auto reply = ot::updates::restart_with_update(app_, u);
    ASSERT_FALSE(reply) << c.why;
    EXPECT_TRUE(reply.error().starts_with(c.error)) << c.why << ": " << reply.error();
    const json status = ot::updates::update_status_value(app_, u);
    EXPECT_EQ(status["state"], "error") << c.why;
    EXPECT_EQ(status["error"], reply.error()) << c.why;
    EXPECT_FALSE(restarted) << c.why;
    EXPECT_EQ(ot::test::read_file(app_dir / "ombrel"), "old") << c.why;
    EXPECT_EQ(ot::test::read_file(app_dir / "app" / "lib.so"), "old library") << c.why;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(place.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Ombrel"}) << c.why;
  }
}

// The Debian package's copy: the check still tells of the newer version and the download may
// run, but the install is left to the package manager and the status says so.
TEST_F(Updater, ACopyInUsrHearsOfUpdatesButLeavesThemToThePackageManager) {
  offer("0.1.6", "pkg");
  auto config = host_.config();
  config.executable = "/usr/lib/ombrel-terminal/ombrel-terminal";
  auto& u = updates(config);
  json status = ot::updates::check_for_update(app_, u, false);
  EXPECT_EQ(status["state"], "available");
  EXPECT_EQ(status["available"]["version"], "0.1.6");
  EXPECT_EQ(status["packaged"], true);
  const std::string reason = status["blocked"].get<std::string>();
  EXPECT_NE(reason.find("package manager"), std::string::npos) << reason;
  ASSERT_EQ(ot::updates::download_update(app_, u)["state"], "ready");
  auto refused = ot::updates::restart_with_update(app_, u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), reason);
  EXPECT_EQ(u.locked([](UpdaterFields& f) { return f.state; }), "ready");
}

TEST(PackageManagerCopy, DecidedByTheSystemTreeOrTheFoldersThePersonCanWrite) {
  ot::test::TempDir tmp;
  // As root every existing folder outside /usr counts as writable.
  if (::geteuid() == 0) {
    EXPECT_FALSE(ot::updates::updated_by_package_manager(tmp / "ombrel"));
    EXPECT_FALSE(ot::updates::updated_by_package_manager("/usr/local/lib/ombrel"));
  }
  EXPECT_TRUE(ot::updates::updated_by_package_manager("/usr/lib/ombrel-terminal/ombrel-terminal"));
  EXPECT_TRUE(ot::updates::updated_by_package_manager("/usr/bin/../lib/ombrel-terminal/x"));
  EXPECT_TRUE(ot::updates::updated_by_package_manager("/usr/local/../lib/ombrel-terminal/x"));
  EXPECT_TRUE(ot::updates::updated_by_package_manager(tmp / "missing" / "ombrel"));
  if (::geteuid() != 0) GTEST_SKIP() << "the person's side needs a second user";

  // Seen by another user: a folder root installed into is not theirs to replace, one that
  // belongs to them is.
  constexpr uid_t kNobody = 65534;
  fs::permissions(tmp.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(tmp / "system" / "Ombrel");
  fs::create_directories(tmp / "theirs" / "Ombrel");
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((tmp / "theirs" / "Ombrel").c_str(), kNobody, kNobody), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto as_nobody = [&](const fs::path& executable) {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      std::_Exit(9);
    }
    std::_Exit(ot::updates::updated_by_package_manager(executable) ? 3 : 4);
  };
  EXPECT_EXIT(as_nobody(tmp / "system" / "Ombrel" / "ombrel"), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(as_nobody(tmp / "theirs" / "Ombrel" / "ombrel"), testing::ExitedWithCode(4), "");
}

TEST_F(Updater, SelfTestRunsOnlyDryRunTheInstall) {
  ::setenv("OT_SMOKE", "updates", 1);
  offer("0.1.6", "pkg");
  auto& u = updates(host_.config());
  ot::updates::check_for_update(app_, u, false);
  ASSERT_EQ(ot::updates::download_update(app_, u)["state"], "ready");
  auto reply = ot::updates::restart_with_update(app_, u);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (json{{"dry_run", true}, {"version", "0.1.6"}}));
  EXPECT_EQ(u.locked([](UpdaterFields& f) { return f.restarts; }), 1u);
  EXPECT_EQ(ot::updates::update_status_value(app_, u)["state"], "ready");
}

TEST_F(Updater, NoFeedNeverAsks) {
  auto& u = updates({});
  json status = ot::updates::check_for_update(app_, u, false);
  EXPECT_EQ(status, (json{{"configured", false},
                          {"current", ot::core::app_version()},
                          {"auto", true},
                          {"checked_at", nullptr},
                          {"state", "idle"},
                          {"available", nullptr},
                          {"error", nullptr},
                          {"progress", nullptr},
                          {"blocked", nullptr},
                          {"packaged", false}}));
  EXPECT_FALSE(ot::updates::auto_check_step(app_, u, true));
  EXPECT_EQ(ot::updates::version_history_address(u), "https://ombrelterminal.vantrel.com/");
  json download = ot::updates::download_update(app_, u);
  EXPECT_EQ(download["state"], "error");
  EXPECT_EQ(download["error"], "No update to download. Check again.");
}

}  // namespace
