/*
 * Answers the page's update commands. A command reads its arguments, looks up the shared Updates
 * state, and hands both to the check, download, install or log code; a failure in either step
 * becomes the error text of the reply. A failed check or download is still a successful reply,
 * with the error inside the returned status, while a refused restart is an error reply. The
 * self-test commands that wait, count restarts or run an automatic pass refuse to work outside a
 * smoke run.
 */
#include "updates/update_commands.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/smoke.hpp"
#include "ipc/state.hpp"
#include "updates/update_checks.hpp"
#include "updates/update_install.hpp"
#include "updates/update_log.hpp"

namespace ot::updates {

namespace {

using nlohmann::json;

constexpr std::string_view kSmokeOnly = "smoke only";
// Ten seconds, so a test can't hold its thread for longer.
constexpr std::uint64_t kMaxSmokeWaitMs = 10000;
// Thirty days in seconds, the furthest one call can move the clock.
constexpr std::uint64_t kMaxSmokeAdvance = 2592000;

// The caller gets a shared pointer, which keeps the state alive through a long check or download.
// Callers write **updates: one step through the expected, one through the pointer.
std::expected<std::shared_ptr<Updates>, std::string> updates_of(const ipc::Call& call) {
  return ipc::state<Updates>(call, "updates");
}

Reply smoke_only() {
  return std::unexpected(std::string(kSmokeOnly));
}

}  // namespace

Reply update_status(const ipc::Call& call) {
  auto updates = updates_of(call);
  if (!updates) return std::unexpected(updates.error());
  return update_status_value(call.app, **updates);
}

// False marks the check as manual: a failure is shown as the "error" state, and an update found is
// announced without a prompt.
Reply update_check(const ipc::Call& call) {
  auto updates = updates_of(call);
  if (!updates) return std::unexpected(updates.error());
  return check_for_update(call.app, **updates, false);
}

Reply update_download(const ipc::Call& call) {
  auto updates = updates_of(call);
  if (!updates) return std::unexpected(updates.error());
  return download_update(call.app, **updates);
}

Reply update_restart(const ipc::Call& call) {
  auto updates = updates_of(call);
  if (!updates) return std::unexpected(updates.error());
  return restart_with_update(call.app, **updates);
}

// A refresh that fails still answers with the log built from the releases already held.
Reply update_log(const ipc::Call& call) {
  auto refresh = call.args.optional_boolean("refresh");
  if (!refresh) return std::unexpected(refresh.error());
  auto updates = updates_of(call);
  if (!updates) return std::unexpected(updates.error());
  // refresh wraps an optional in an expected: a rejected argument ended the call above, and an
  // absent one counts as false here.
  if (refresh->value_or(false) && update_feed_url(**updates)) {
    // Called for what it merges into the history; the source word it returns isn't stored.
    fetch_version_list(**updates, std::nullopt);
  }
  return update_log_value(**updates, std::nullopt);
}

Reply update_whats_new(const ipc::Call& call) {
  auto updates = updates_of(call);
  if (!updates) return std::unexpected(updates.error());
  return whats_new(call.app, **updates);
}

// The address is the reply whether or not a link was opened, so a smoke run can check it without
// starting a browser.
Reply update_open_history(const ipc::Call& call) {
  auto updates = updates_of(call);
  if (!updates) return std::unexpected(updates.error());
  const std::string address = version_history_address(**updates);
  if (!core::is_smoke()) {
    auto hooks = call.app.state().get<UpdateHooks>();
    // Calling an empty std::function throws, so both the hooks and the function inside are tested
    // first.
    if (hooks && hooks->open_link) hooks->open_link(address);
  }
  return address;
}

Reply update_prompt_later(const ipc::Call& call) {
  auto version = call.args.text("version");
  if (!version) return std::unexpected(version.error());
  auto updates = updates_of(call);
  if (!updates) return std::unexpected(updates.error());
  // The refusal covers an empty text, one over 64 characters and one that doesn't parse.
  if (!put_off_prompt(call.app, **updates, *version)) {
    return std::unexpected(std::string("not a version"));
  }
  return nullptr;
}

Reply update_smoke_wait(const ipc::Call& call) {
  if (!core::is_smoke()) return smoke_only();
  auto ms = call.args.unsigned_int("ms", UINT64_MAX);
  if (!ms) return std::unexpected(ms.error());
  // A longer wait is cut short, not refused: 60000 sleeps for 10000 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(*ms, kMaxSmokeWaitMs)));
  return nullptr;
}

Reply update_smoke_plan(const ipc::Call&) {
  return nullptr;
}

Reply update_smoke_restarts(const ipc::Call& call) {
  if (!core::is_smoke()) return smoke_only();
  auto updates = updates_of(call);
  if (!updates) return std::unexpected(updates.error());
  // Counts the dry runs whose download verified in restart_with_update.
  return (*updates)->locked([](UpdaterFields& f) { return json(f.restarts); });
}

// Runs one automatic pass at once and answers whether it got past the enabled, feed and period
// tests. Without launch it acts as the launch pass, which ignores the period.
Reply update_smoke_auto(const ipc::Call& call) {
  if (!core::is_smoke()) return smoke_only();
  auto launch = call.args.optional_boolean("launch");
  if (!launch) return std::unexpected(launch.error());
  std::optional<std::uint64_t> advance;
  // A missing advance and an explicit null both leave the clock alone.
  if (auto given = call.args.value("advance"); given && !given->is_null()) {
    auto amount = call.args.unsigned_int("advance", UINT64_MAX);
    if (!amount) return std::unexpected(amount.error());
    advance = *amount;
  }
  auto updates = updates_of(call);
  if (!updates) return std::unexpected(updates.error());
  // Applied in a locked section that ends before auto_check_step, which takes the lock again
  // further down.
  if (advance) {
    (*updates)->locked([&](UpdaterFields& f) {
      const std::uint64_t step = std::min(*advance, kMaxSmokeAdvance);
      // Stops at the maximum instead of wrapping to a small time: with 10 left before UINT64_MAX,
      // a step of 43200 gives UINT64_MAX.
      f.smoke_clock = step > UINT64_MAX - f.smoke_clock ? UINT64_MAX : f.smoke_clock + step;
    });
  }
  return auto_check_step(call.app, **updates, launch->value_or(true));
}

Reply update_smoke_feed(const ipc::Call& call) {
  if (!core::is_smoke()) return smoke_only();
  auto name = call.args.text("name");
  if (!name) return std::unexpected(name.error());
  // One to 32 lower-case letters or hyphens: "no-update" passes, "Feed2" doesn't. A refused name
  // gets the same error text as a call outside a smoke run.
  const bool usable = !name->empty() && name->size() <= 32 &&
                      std::all_of(name->begin(), name->end(),
                                  [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
  if (!usable) return smoke_only();
  return nullptr;
}

}  // namespace ot::updates
