// The updater's shared state: what the last check found, the downloaded package, the state word
// the page paints, the last error and progress, the self-test values, and the update log's
// release cache (behind a lock of its own; nothing holds both). Made once before the
// application is built and looked up by type; any thread, each lock held only briefly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "platform/shell.hpp"
#include "updates/release_log.hpp"
#include "updates/updater.hpp"

namespace ot::updates {

struct Progress {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
};

struct PutOff {
  std::string version;
  std::uint64_t until = 0;
};

// The fields behind the updater state's lock.
struct UpdaterFields {
  std::optional<Progress> progress;
  std::optional<FeedUpdate> pending;
  std::shared_ptr<const std::string> downloaded;  // shared so an install needs no second copy
  std::optional<std::string> error;
  std::optional<PutOff> put_off;
  std::string state;  // empty: idle
  std::optional<std::string> source;
  std::uint64_t smoke_clock = 0;
  std::uint32_t restarts = 0;
  bool whats_new_asked = false;
};

class Updates {
 public:
  // updater: none makes the signed-feed component from config.
  explicit Updates(UpdaterConfig config, std::shared_ptr<Updater> updater = nullptr);
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Runs change with the fields locked; it must not block or take another lock.
  template <class F>
  auto locked(F&& change) {
    std::lock_guard lock(mutex_);
    return change(fields_);
  }

  const UpdaterConfig& config() const { return config_; }
  Updater& updater() { return *updater_; }

  // The release cache, loaded from update-history.json on first use.
  ReleaseList history();
  // Merges records into the cache and saves the file when the list changed.
  void merge_history(const ReleaseList& records);

 private:
  void load_history_locked();

  const UpdaterConfig config_;
  const std::shared_ptr<Updater> updater_;
  std::mutex mutex_;
  UpdaterFields fields_;
  std::mutex cache_mutex_;
  std::optional<ReleaseList> cache_;
};

// The configuration this build was made with: the built-in feed and key (none in self-test
// runs), or in testing builds the feed, key and authority the test environment names.
UpdaterConfig build_updater_config();

// The feed, unless none is configured or its address holds a blank or control byte.
std::optional<std::string> update_feed_url(const Updates& updates);

// The data folder's update-history.json.
std::filesystem::path update_history_path();

// The running version, as text for the feed and the log.
inline std::string app_version() {
  return std::string(core::app_version());
}

// Seconds since 1970, plus the self-test clock offset in self-test runs.
std::uint64_t updater_now(Updates& updates);

// Whether the system's package manager, not the updater, updates the copy that runs: the
// program lies in the system's tree (/usr, apart from /usr/local), or the person can't write its
// folder or the folder that holds it, which an install replaces.
bool updated_by_package_manager(const std::filesystem::path& executable);

// The reason an update can't be installed where the program runs, if any.
std::optional<std::string> update_blocked_reason(const Updates& updates);

nlohmann::json update_info(const FeedUpdate& update);

// The UpdateStatus object every update command replies.
nlohmann::json update_status_value(shell::App& app, Updates& updates);

}  // namespace ot::updates
