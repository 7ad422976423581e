/*
 * Builds the updater's configuration, keeps the state its callers share, and turns that state into
 * the JSON the page reads. Configuration comes from the test environment in testing builds or from
 * the built-in constants, and update_feed_url decides whether it can be used at all. The release
 * history is read from disk once, merged in memory and written back only when it changed, all
 * under the cache lock. The status value joins facts about the running program's location with the
 * fields read under the state lock.
 */
#include "updates/updates_state.hpp"

#include <charconv>
#include <ctime>
#include <utility>

#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/file_io.hpp"
#include "core/json_file.hpp"
#include "core/platform_text.hpp"
#include "core/report.hpp"
#include "core/smoke.hpp"
#include "core/utf8.hpp"
#include "platform/app_install.hpp"
#include "settings/settings.hpp"
#include "updates/minisign.hpp"
#include "updates/update_options.hpp"

namespace ot::updates {

namespace {

using nlohmann::json;

// update-history.json holds at most 1000 records of 4000 characters of notes each.
constexpr std::size_t kMaxHistoryBytes = 64 * 1024 * 1024;

std::string_view built_in_feed() {
  return OT_UPDATE_FEED_URL;
}

std::string_view built_in_key() {
  return OT_UPDATE_PUBKEY;
}

// Text that isn't valid Base64 gives an empty key, which update_feed_url treats as no feed
// configured.
std::string decoded_key(std::string_view base64) {
  auto text = base64_decode(base64);
  return text ? *text : std::string();
}

// The loop variable is unsigned so that bytes from 0x80 up compare as 128 and more instead of as
// negative numbers. An empty address is refused too.
bool usable_feed_address(std::string_view url) {
  for (unsigned char c : url) {
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' ||
        (c >= 0x7F && c <= 0x9F)) {
      return false;
    }
  }
  return !url.empty();
}

#if OT_UPDATER_TESTING
// "<bytes a second>/<seconds>", both positive, so a test sees a trickling host fail in seconds.
std::optional<std::pair<long, long>> low_speed_bound(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The number must fill the whole part: from_chars stops at the first foreign character, so "10x"
  // leaves end short of the part's end and is refused, as are zero and negative values.
  auto number = [](std::string_view part) -> std::optional<long> {
    long value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size() || value <= 0) {
      return std::nullopt;
    }
    return value;
  };
  // "1024/5" gives 1024 bytes and 5 seconds. Only the first slash splits, so "1/2/3" fails on its
  // second part, "2/3".
  const auto bytes = number(text.substr(0, slash));
  const auto seconds = number(text.substr(slash + 1));
  if (!bytes || !seconds) return std::nullopt;
  return std::pair{*bytes, *seconds};
}
#endif

// A path set in the configuration wins over the one saved at start.
std::optional<std::filesystem::path> running_executable(const Updates& updates) {
  return updates.config().executable ? updates.config().executable : platform::started_executable();
}

}  // namespace

// config_ is declared before updater_, so it is already filled when the updater is made from it.
// The parameter has been moved from by then and must not be used in its place.
Updates::Updates(UpdaterConfig config, std::shared_ptr<Updater> updater)
    : config_(std::move(config)),
      updater_(updater ? std::move(updater) : make_signed_feed_updater(config_)) {}

// The caller must hold cache_mutex_. A file that is absent, unreadable or unparsable gives an
// empty list, and that list is cached as well, so the file is read at most once per object.
void Updates::load_history_locked() {
  if (cache_) return;
  auto text = core::read_text_file(update_history_path(), kMaxHistoryBytes);
  ReleaseList list;
  if (text && *text) {
    if (auto parsed = parse_version_list(**text)) list = std::move(*parsed);
  }
  cache_ = std::move(list);
}

// Returns a copy made under the lock, so the caller can go on using it while another thread
// merges.
ReleaseList Updates::history() {
  std::lock_guard lock(cache_mutex_);
  load_history_locked();
  return *cache_;
}

void Updates::merge_history(const ReleaseList& records) {
  // Held through the save, so two merges never write the file at once.
  std::lock_guard lock(cache_mutex_);
  load_history_locked();
  ReleaseList merged = merge_releases(*cache_, records);
  // An unchanged list costs no write.
  if (merged == *cache_) return;
  auto saved = core::write_text_file(update_history_path(), render_version_list(merged), 0600);
  if (!saved) core::report_line("update log: couldn't save: " + saved.error());
  // The cache takes the merged list even when the save failed, so this run still shows it, and the
  // next merge that changes the list writes all of it again.
  cache_ = std::move(merged);
}

UpdaterConfig build_updater_config() {
  UpdaterConfig config;
#if OT_UPDATER_TESTING
  // A test feed returns early, so its key is never mixed with the built-in feed or key.
  if (auto feed = core::env_utf8_nonempty("OT_TEST_UPDATE_FEED")) {
    config.feed_url = *feed;
    config.public_key = decoded_key(core::env_utf8_nonempty("OT_TEST_UPDATE_PUBKEY").value_or(""));
    config.ca_file = core::env_utf8_nonempty("OT_TEST_UPDATE_CA");
    if (auto bound = core::env_utf8_nonempty("OT_TEST_UPDATE_LOW_SPEED")) {
      // A bound that doesn't parse leaves both values at 0, which stands for the default
      // constants.
      if (auto parsed = low_speed_bound(*bound)) {
        config.low_speed_bytes = parsed->first;
        config.stall_timeout_s = parsed->second;
      }
    }
    return config;
  }
#endif
  config.public_key = decoded_key(built_in_key());
  // Without a feed address the key alone enables nothing, since update_feed_url needs both.
  if (!core::is_smoke() && !built_in_feed().empty()) config.feed_url = std::string(built_in_feed());
  return config;
}

std::optional<std::string> update_feed_url(const Updates& updates) {
  const auto& url = updates.config().feed_url;
  if (!url || !usable_feed_address(*url) || updates.config().public_key.empty()) {
    return std::nullopt;
  }
  return url;
}

std::filesystem::path update_history_path() {
  return core::data_dir() / "update-history.json";
}

std::uint64_t updater_now(Updates& updates) {
  const std::time_t now = std::time(nullptr);
  // std::time returns -1 on failure, which becomes 0 here instead of a huge unsigned number.
  std::uint64_t seconds = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  if (core::is_smoke()) {
    const std::uint64_t offset = updates.locked([](UpdaterFields& f) { return f.smoke_clock; });
    // The sum stops at UINT64_MAX instead of wrapping: an offset of UINT64_MAX - 5 with 10 seconds
    // gives UINT64_MAX, not 4.
    seconds = offset > UINT64_MAX - seconds ? UINT64_MAX : seconds + offset;
  }
  return seconds;
}

bool updated_by_package_manager(const std::filesystem::path& executable) {
  const std::filesystem::path path = executable.lexically_normal();
  // Compares whole path components: /usr/bin/app relative to /usr is bin/app, while /opt/app gives
  // ../opt/app and so lies outside. An empty result means the two paths can't be related.
  const auto under = [&](const std::filesystem::path& root) {
    const auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  };
  // Even where root could write it, a file dpkg owns must not change behind its back.
  if (under("/usr") && !under("/usr/local")) return true;
  const std::filesystem::path app_dir = path.parent_path();
  return !platform::folder_writable(app_dir) || !platform::folder_writable(app_dir.parent_path());
}

std::optional<std::string> update_blocked_reason(const Updates& updates) {
  const auto executable = running_executable(updates);
  if (!executable) return std::nullopt;
  // Asked before the package manager test, because that test also looks for unwritable folders and
  // would give the wrong message here.
  if (platform::executable_on_read_only_mount(*executable)) {
    return std::string(core::platform_text(core::Text::UpdateReadOnlyCopy));
  }
  if (updated_by_package_manager(*executable)) {
    return "Your system's package manager updates this copy of Ombrel Terminal: get the new "
           "version with the system's updates (for example sudo apt update && sudo apt upgrade).";
  }
  return std::nullopt;
}

json update_info(const FeedUpdate& update) {
  const auto chars = core::code_points(update.notes.value_or(""));
  std::string notes;
  // Missing notes count as zero characters and take this branch, so the other one may dereference
  // them.
  if (chars.size() <= kMaxNotesChars) {
    notes = core::to_utf8_lossy(update.notes.value_or(""));
  } else {
    // Characters, not bytes: cut at the 4000th code point.
    const std::string whole = core::to_utf8_lossy(*update.notes);
    std::size_t count = 0, at = 0;
    while (at < whole.size() && count < kMaxNotesChars) {
      const auto lead = static_cast<unsigned char>(whole[at]);
      // The lead byte tells the length of the character: 0xC3 starts two bytes, 0xE2 three, 0xF0
      // four. Stepping this way keeps the cut from splitting a character.
      at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      ++count;
    }
    notes = whole.substr(0, at);
  }
  // Stays null unless the feed holds pub_date as a string.
  json date = nullptr;
  if (update.feed.is_object()) {
    auto it = update.feed.find("pub_date");
    if (it != update.feed.end() && it->is_string()) date = *it;
  }
  return json{{"version", update.version}, {"notes", notes}, {"date", date}};
}

json update_status_value(shell::App& app, Updates& updates) {
  // The feed, mount and folder tests run before the lock is taken, because the function given to
  // locked() must not block. The blocked reason is worked out only when a feed is configured, but
  // packaged is reported either way.
  const bool configured = update_feed_url(updates).has_value();
  const auto blocked = configured ? update_blocked_reason(updates) : std::nullopt;
  const auto executable = running_executable(updates);
  const bool packaged = executable && updated_by_package_manager(*executable);
  auto settings = app.state().get<settings::Settings>();
  return updates.locked([&](UpdaterFields& f) {
    json progress = nullptr;
    if (f.progress) {
      progress = json{{"done", f.progress->done},
                      {"total", f.progress->total ? json(*f.progress->total) : json(nullptr)}};
    }
    const auto checked = settings ? last_check(*settings) : std::nullopt;
    return json{{"configured", configured},
                {"current", app_version()},
                {"auto", settings ? update_auto_enabled(*settings) : true},
                {"checked_at", checked ? json(*checked) : json(nullptr)},
                {"state", f.state.empty() ? std::string("idle") : f.state},
                {"available", f.pending ? update_info(*f.pending) : json(nullptr)},
                {"error", f.error ? json(*f.error) : json(nullptr)},
                {"progress", std::move(progress)},
                {"blocked", blocked ? json(*blocked) : json(nullptr)},
                {"packaged", packaged}};
  });
}

}  // namespace ot::updates
