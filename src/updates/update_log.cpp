/*
 * Keeps the release history filled and builds the log the page shows from it. fetch_version_list
 * reads the list beside the feed, merges it into the history in Updates, and answers with a word
 * for where the entries came from. update_log_value groups that history against the running
 * version. whats_new compares the running version with the last one seen, fetches if the history
 * has nothing to show, and then builds its log with update_log_value.
 */
#include "updates/update_log.hpp"

#include "core/report.hpp"
#include "platform/https_get.hpp"
#include "settings/settings.hpp"
#include "updates/update_options.hpp"
#include "updates/version.hpp"

namespace ot::updates {

namespace {

using nlohmann::json;

// The history address used when no folder can be derived from the feed.
constexpr std::string_view kUpdateHostRoot = "https://ombrelterminal.vantrel.com/";

std::expected<ReleaseList, std::string> read_version_list(const Updates& updates,
                                                          const std::string& url) {
  if (!url.starts_with("https://")) {
    return std::unexpected(std::string("the version list must be https"));
  }
  platform::HttpsRequest request;
  request.url = url;
  request.user_agent = "ombrel-terminal";
  request.timeout_s = 15;
  request.connect_timeout_s = 10;
  // No redirect is followed: the list comes from the derived address or counts as failed.
  request.max_redirects = 0;
  request.max_bytes = kMaxVersionListBytes;
  request.too_large = "the version list is too large";
  request.ca_file = updates.config().ca_file;
  auto response = platform::https_get(request);
  if (!response) return std::unexpected(response.error());
  // An error page must not reach the parser, so a status outside 200 to 299 ends here.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("the version list answered " + platform::status_line(response->status));
  }
  return parse_version_list(response->body);
}

}  // namespace

// If 1.4.0 is offered and the list has it, the answer is "releases". If the list lacks it or can't
// be read, 1.4.0 is merged alone and the answer is "latest". With neither a list nor an offer it
// is "local".
std::string fetch_version_list(Updates& updates, const std::optional<Release>& offered) {
  const auto feed = update_feed_url(updates);
  const auto url = feed ? feed_sibling_url(*feed, "releases") : std::nullopt;
  if (url) {
    auto list = read_version_list(updates, *url);
    if (list) {
      // Merged before the offer is looked up, so the other releases are kept even when the offered
      // one is absent.
      updates.merge_history(*list);
      if (!offered) return "releases";
      for (const auto& release : *list) {
        if (release.version == offered->version) return "releases";
      }
    } else {
      core::report_line("update log: couldn't read the version list: " + list.error());
    }
  }
  if (offered) {
    updates.merge_history({*offered});
    return "latest";
  }
  return "local";
}

json update_log_value(Updates& updates, const std::optional<std::string>& from) {
  std::optional<std::string> offered;
  std::optional<std::string> source;
  updates.locked([&](UpdaterFields& f) {
    const std::string& s = f.state;
    // A pending update counts as offered in "error" too, since it survives a failed download or
    // install.
    if (f.pending && (s == "checking" || s == "available" || s == "downloading" || s == "ready" ||
                      s == "installing" || s == "error")) {
      offered = f.pending->version;
    }
    source = f.source;
  });
  json log = group_update_log(updates.history(), app_version(), offered, from);
  log["source"] = source ? json(*source) : json(nullptr);
  return log;
}

// The flag is swapped under the lock, so of two windows asking at once one gets past. It is spent
// even when the answer is null.
json whats_new(shell::App& app, Updates& updates) {
  const bool asked =
      updates.locked([](UpdaterFields& f) { return std::exchange(f.whats_new_asked, true); });
  if (asked) return nullptr;
  const std::string current_text = app_version();
  const auto current = parse_version(current_text);
  if (!current) return nullptr;
  auto settings = app.state().get<settings::Settings>();
  if (!settings) return nullptr;
  auto remember = [&] {
    (void)settings::settings_set(*settings, "update_seen_version", current_text);
  };

  std::optional<Version> from;
  const auto seen_text = settings::settings_get_str(*settings, "update_seen_version");
  const auto seen = seen_text ? parse_version(*seen_text) : std::nullopt;
  if (seen) {
    if (*seen == *current) return nullptr;
    // The running version is older than the one seen, as after a downgrade: it is stored as seen
    // and nothing is shown.
    if (*seen > *current) {
      remember();
      return nullptr;
    }
    // Seen 1.2.0 and running 1.3.0 makes the log start from 1.2.0. With a recorded check but no
    // seen version, from stays empty and the log is still tried.
    from = *seen;
  } else if (!settings::settings_get(*settings, "update_last_check")) {
    // A first install shows nothing.
    remember();
    return nullptr;
  }
  // The network is used when the history has nothing new to show, and not if automatic checks are
  // off.
  if (!log_has_new_versions(current, from, updates.history()) && update_auto_enabled(*settings) &&
      update_feed_url(updates)) {
    fetch_version_list(updates, std::nullopt);
  }
  // Stored before the last test, so a fetch that brought nothing isn't tried again at the next
  // start of this version.
  remember();
  if (!log_has_new_versions(current, from, updates.history())) return nullptr;
  json log = update_log_value(updates, from ? std::optional(version_text(*from)) : std::nullopt);
  log["version"] = current_text;
  return log;
}

std::string version_history_address(const Updates& updates) {
  if (const auto feed = update_feed_url(updates)) {
    if (auto sibling = feed_sibling_url(*feed, "x")) {
      std::string address = *sibling;
      while (address.ends_with("x.json")) address.resize(address.size() - 6);
      return address;
    }
  }
  return std::string(kUpdateHostRoot);
}

}  // namespace ot::updates
