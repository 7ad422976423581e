/*
 * Runs one check against the feed and decides whether a found update should prompt.
 * check_for_update claims the state as "checking" under the lock, asks the feed with the lock
 * released, then takes the lock again to record the outcome. While that claim stands, other
 * checks, downloads and installs turn away. update_check_loop drives auto_check_step, which
 * applies the recheck period before it starts an automatic check. put_off_prompt stores a time
 * that emit_update_available later compares with the clock.
 */
#include "updates/update_checks.hpp"

#include <chrono>
#include <thread>

#include "core/report.hpp"
#include "settings/settings.hpp"
#include "terms/terms_flag.hpp"
#include "updates/update_log.hpp"
#include "updates/update_options.hpp"
#include "updates/version.hpp"

namespace ot::updates {

namespace {

using nlohmann::json;

// With no settings registered, automatic checks count as on.
bool auto_enabled(shell::App& app) {
  auto settings = app.state().get<settings::Settings>();
  return !settings || update_auto_enabled(*settings);
}

std::optional<std::uint64_t> stored_last_check(shell::App& app) {
  auto settings = app.state().get<settings::Settings>();
  return settings ? last_check(*settings) : std::nullopt;
}

bool is_busy(const std::string& state) {
  return state == "checking" || state == "downloading" || state == "installing";
}

}  // namespace

json check_for_update(shell::App& app, Updates& updates, bool automatic) {
  const auto feed = update_feed_url(updates);
  // Without a feed or accepted terms the state stays untouched and no event is sent.
  if (!feed || !terms::terms_accepted()) return update_status_value(app, updates);

  // These carry decisions out of the locked section: emit_update_available takes the lock itself,
  // so the offer is sent after this section ends.
  std::optional<json> offer_again;
  bool skip = false;
  std::string before;
  std::optional<std::string> before_error;
  updates.locked([&](UpdaterFields& f) {
    if (is_busy(f.state)) {
      skip = true;
      return;
    }
    // An automatic pass offers an update already downloaded again instead of asking the feed.
    if (automatic && f.downloaded) {
      // The state stays as it was and no check time is stored on this path.
      skip = true;
      if (f.pending) offer_again = update_info(*f.pending);
      return;
    }
    // Kept so that a failed automatic check can put the earlier state back.
    before = f.state;
    before_error = f.error;
    f.state = "checking";
    f.error.reset();
  });
  if (offer_again) emit_update_available(app, updates, *offer_again, true);
  if (skip) return update_status_value(app, updates);

  // Blocks on the network without the lock; the "checking" state is what keeps a second check from
  // starting meanwhile.
  auto outcome = updates.updater().check(*feed, app_version());
  // The time is stored whatever the outcome, so a failed check also starts a new 12-hour period.
  if (auto settings = app.state().get<settings::Settings>()) {
    (void)settings::settings_set(*settings, "update_last_check", updater_now(updates));
  }

  std::optional<json> info;
  std::optional<Release> offered;
  updates.locked([&](UpdaterFields& f) {
    // The outcome has three cases: an error, a success holding nothing (no update to offer), and a
    // success holding the update.
    if (!outcome) {
      if (automatic) {
        core::report_line("update check failed: " + outcome.error());
        // The earlier word comes back with its text: an "error" shown without one says nothing.
        f.state = before;
        f.error = before_error;
      } else {
        f.state = "error";
        f.error = "Couldn't check for updates: " + outcome.error();
      }
      return;
    }
    // Nothing is on offer any more, so bytes from an earlier download go together with the pending
    // update they belonged to.
    if (!*outcome) {
      f.pending.reset();
      f.downloaded.reset();
      f.state = "current";
      return;
    }
    FeedUpdate& found = **outcome;
    // Both version and address must match. The same version at a new address counts as another
    // update, and the bytes already downloaded are dropped.
    const bool same =
        f.pending && f.pending->version == found.version && f.pending->url == found.url;
    if (same && f.downloaded) {
      f.state = "ready";
    } else {
      if (!same) f.downloaded.reset();
      f.state = "available";
    }
    // info and record are built from found before it is moved into pending below.
    info = update_info(found);
    // A version that doesn't parse leaves offered empty, but the update still becomes pending and
    // is announced.
    if (auto version = parse_version(found.version)) {
      Release record;
      record.version = version_text(*version);
      const json& date = (*info)["date"];
      record.date = release_date(date.is_string() ? date.get_ref<const std::string&>() : "");
      record.notes = clean_notes(found.notes.value_or(""));
      record.available = true;
      offered = std::move(record);
    }
    f.pending = std::move(found);
  });
  // Fetching the version list blocks on the network too, so it runs between locked sections. The
  // source word is stored before windows hear of the update.
  if (info) {
    std::string source = fetch_version_list(updates, offered);
    updates.locked([&](UpdaterFields& f) { f.source = std::move(source); });
    emit_update_available(app, updates, *info, automatic);
  }
  // A check that ran ends here whatever it found: a window that asked while it ran was told
  // "checking" and learns the outcome only from this.
  json status = update_status_value(app, updates);
  app.emit_all("update-status", status);
  return status;
}

// Sends the event even when the prompt is put off: a put-off changes the prompt flag and nothing
// else. A manual check gets prompt false.
void emit_update_available(shell::App& app, Updates& updates, const json& info, bool automatic) {
  const std::uint64_t now = updater_now(updates);
  // A missing version becomes an empty text, which put_off_prompt refuses to store.
  const std::string version = info.contains("version") && info["version"].is_string()
                                  ? info["version"].get<std::string>()
                                  : "";
  const auto put_off = updates.locked([](UpdaterFields& f) { return f.put_off; });
  bool prompt = automatic && auto_enabled(app);
  // An until further off than one period means the clock was set back; it holds nothing back.
  if (put_off && put_off->version == version && now < put_off->until &&
      put_off->until - now <= kRecheckSeconds) {
    prompt = false;
  }
  json payload = info;
  payload["auto"] = automatic;
  payload["prompt"] = prompt;
  app.emit_all("update-available", payload);
}

// The launch pass skips the period test. True means the pass got as far as check_for_update, which
// can still answer without asking the feed.
bool auto_check_step(shell::App& app, Updates& updates, bool launch) {
  if (!auto_enabled(app) || !update_feed_url(updates)) return false;
  if (!launch) {
    const std::uint64_t now = updater_now(updates);
    const auto last = stored_last_check(app);
    // With a last check at 1000, a pass at 44199 is too early and one at 44200 runs. A last check
    // later than now doesn't hold the pass back, and testing that first keeps the unsigned
    // subtraction from wrapping.
    if (last && now >= *last && now - *last < kRecheckSeconds) return false;
  }
  check_for_update(app, updates, true);
  return true;
}

// Takes the shared pointer by value, so the state lives as long as the loop uses it.
void update_check_loop(shell::App& app, std::shared_ptr<Updates> updates) {
  std::this_thread::sleep_for(std::chrono::seconds(20));
  for (bool launch = true;; launch = false) {
    auto_check_step(app, *updates, launch);
    std::this_thread::sleep_for(std::chrono::seconds(3600));
  }
}

bool put_off_prompt(shell::App& app, Updates& updates, const std::string& version) {
  if (version.empty() || version.size() > 64 || !parse_version(version)) return false;
  const std::uint64_t now = updater_now(updates);
  const auto last = stored_last_check(app);
  // Counting from the last check makes the put-off end when the next check falls due: last check
  // 1000, put off at 5000, until 44200. Without a last check, or with one later than now, it
  // counts from now.
  const std::uint64_t base = last && *last <= now ? *last : now;
  // The version is kept as given and later compared as text, so it has to be spelled as in the
  // offer.
  updates.locked([&](UpdaterFields& f) { f.put_off = PutOff{version, base + kRecheckSeconds}; });
  app.emit_all("update-prompt-later", json{{"version", version}});
  return true;
}

}  // namespace ot::updates
