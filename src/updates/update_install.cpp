/*
 * Downloads the pending update into memory and installs it from there. Both functions work in the
 * same three steps: test and claim the state under the lock, do the slow work without it, then
 * record the result. The claim, "downloading" or "installing", makes checks and further downloads
 * or installs turn away in the meantime. A good download ends in "ready", the one state from which
 * restart_with_update goes on.
 */
#include "updates/update_install.hpp"

#include <thread>

#include "core/report.hpp"
#include "core/smoke.hpp"
#include "platform/app_install.hpp"

namespace ot::updates {

namespace {

using nlohmann::json;

constexpr std::uint64_t kUnknownTotalStep = 256 * 1024;

// Reports progress about a hundred times for a known size, every 256 KiB otherwise.
class ProgressReporter {
 public:
  // Holds references, so it must not outlive the download_update call that creates it.
  ProgressReporter(shell::App& app, Updates& updates) : app_(app), updates_(updates) {}

  // Called for each chunk as it arrives, with the size of that chunk and not the running sum.
  void add(std::uint64_t bytes, std::optional<std::uint64_t> total) {
    done_ += bytes;
    bool report = false;
    if (total) {
      // A total of 5,000,000 reports after at least 50,000 new bytes. Below 100 bytes the division
      // gives 0, so the step is raised to 1. Reaching the total reports regardless of the step.
      report = done_ == *total || done_ - reported_ >= std::max<std::uint64_t>(*total / 100, 1);
    } else {
      // With chunks of 100 KiB the first report comes at 300 KiB and the next at 600. A remainder
      // smaller than the step goes unreported.
      report = done_ - reported_ >= kUnknownTotalStep;
    }
    if (!report) return;
    reported_ = done_;
    // Stored before the event goes out, so a window asking for the status on that event finds
    // these numbers.
    updates_.locked([&](UpdaterFields& f) { f.progress = Progress{done_, total}; });
    app_.emit_all("update-progress",
                  json{{"done", done_}, {"total", total ? json(*total) : json(nullptr)}});
  }

 private:
  shell::App& app_;
  Updates& updates_;
  std::uint64_t done_ = 0;
  // The value of done_ at the last report, so it doesn't exceed done_ and the subtractions in add
  // don't wrap.
  std::uint64_t reported_ = 0;
};

}  // namespace

json download_update(shell::App& app, Updates& updates) {
  // Stays empty when the download is refused, which is how the code after the lock tells.
  std::optional<FeedUpdate> pending;
  updates.locked([&](UpdaterFields& f) {
    const std::string& s = f.state;
    // Bytes already held are not fetched again, and a running check, download or install is left
    // alone.
    if (f.downloaded || s == "checking" || s == "installing" || s == "downloading") return;
    if (!f.pending) {
      f.state = "error";
      f.error = "No update to download. Check again.";
      return;
    }
    // A copy, so the download can read it without the lock. Checks skip while the state is
    // "downloading", so f.pending remains the update these bytes belong to.
    pending = f.pending;
    f.state = "downloading";
    f.error.reset();
    f.progress = Progress{};
  });
  if (!pending) return update_status_value(app, updates);

  ProgressReporter reporter(app, updates);
  auto bytes = updates.updater().download(
      *pending,
      [&](std::uint64_t chunk, std::optional<std::uint64_t> total) { reporter.add(chunk, total); });
  updates.locked([&](UpdaterFields& f) {
    f.progress.reset();
    if (bytes) {
      // Shared and const, so an install can hold the bytes without copying them.
      f.downloaded = std::make_shared<const std::string>(std::move(*bytes));
      f.state = "ready";
    } else {
      // The pending update stays, so calling download_update again retries.
      f.state = "error";
      f.error = "Couldn't download the update: " + bytes.error();
    }
  });
  return update_status_value(app, updates);
}

std::expected<json, std::string> restart_with_update(shell::App& app, Updates& updates) {
  std::optional<FeedUpdate> pending;
  std::shared_ptr<const std::string> bytes;
  std::optional<std::string> refusal;
  // Worked out before the lock is taken, but it counts last: it is reported for an update that is
  // otherwise ready.
  const auto blocked = update_blocked_reason(updates);
  updates.locked([&](UpdaterFields& f) {
    // Only a verified download that nothing else is using may be installed: two installs never
    // write one folder, and a check can't drop the bytes an install is reading.
    if (f.state == "installing") {
      refusal = "The update is already being installed.";
      return;
    }
    if (!f.pending || !f.downloaded || f.state != "ready") {
      refusal = "The update isn't downloaded yet.";
      return;
    }
    if (blocked) {
      refusal = *blocked;
      return;
    }
    // The update, its bytes and the "installing" claim are taken in one locked section, so the two
    // copies belong together.
    pending = f.pending;
    bytes = f.downloaded;
    f.state = "installing";
  });
  if (refusal) return std::unexpected(*refusal);

  // A smoke run verifies the bytes instead of installing them. The state goes back to "ready"
  // whether or not they verify, so the dry run can be repeated.
  if (core::is_smoke()) {
    auto verified = updates.updater().verify(*bytes, *pending);
    return updates.locked([&](UpdaterFields& f) -> std::expected<json, std::string> {
      f.state = "ready";
      if (!verified) return std::unexpected(verified.error());
      ++f.restarts;
      return json{{"dry_run", true}, {"version", pending->version}};
    });
  }

  // The command runs on the blocking pool already: the install may take its time here.
  auto installed = updates.updater().install(*bytes, *pending);
  // The bytes stay after a failed install, but "error" blocks a new attempt. A manual check that
  // finds the same version and address sets "ready" again without another download.
  if (!installed) {
    const std::string text = "Couldn't install the update: " + installed.error();
    core::report_line("updates: " + text);
    updates.locked([&](UpdaterFields& f) {
      f.state = "error";
      f.error = text;
    });
    return std::unexpected(text);
  }
  // After a successful install the state stays "installing", so no check or second install starts
  // before the restart.
  auto hooks = app.state().get<UpdateHooks>();
  if (hooks && hooks->restart) {
    // On its own thread, so the command can answer while the hook runs. The lambda holds its own
    // copy of hooks but refers to app, which must outlive the thread.
    std::thread([&app, hooks] { hooks->restart(app); }).detach();
  } else {
    // Nothing watches a start at the next launch, so there is nothing to go back to.
    platform::drop_kept_copy();
    core::report_line("updates: installed; the new version starts at the next launch");
  }
  return json{{"restarting", true}};
}

}  // namespace ot::updates
