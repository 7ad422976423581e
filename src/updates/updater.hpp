// The updater component: asks the feed, downloads a package with progress, checks its
// signature and installs it over the application's folder. Blocking calls; any thread but the
// main thread. Callers: the update checks and the download and install commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ot::updates {

// The package size this build accepts at most: the whole package is held in memory.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
// A host that doesn't answer never holds a check or a download for long.
inline constexpr long kFeedTimeoutS = 30;
inline constexpr long kStallTimeoutS = 30;
// A package trickling in slower than this over kStallTimeoutS fails as well: a host sending a
// byte a second would otherwise hold the download, and every check behind it, for days.
inline constexpr long kLowSpeedBytes = 1024;

// What the feed offers: {version, notes, pub_date, url, signature}.
struct FeedUpdate {
  std::string version;               // as the feed gives it
  std::optional<std::string> notes;  // none when the feed has none
  nlohmann::json feed;               // the whole feed document
  std::string url;                   // the package's https address
  std::string signature;             // the .minisig text (decoded from the feed's Base64)
};

struct UpdaterConfig {
  std::optional<std::string> feed_url;  // none: this build doesn't update itself
  std::string public_key;               // the .pub text the signatures must match
  std::optional<std::string> ca_file;   // test builds: the authority of a loopback server
  std::optional<std::filesystem::path> executable;  // none: the one saved at start
  // What the program loads from its folder besides itself (relative paths): an unpacked update
  // must hold each before it replaces the running copy.
  std::vector<std::filesystem::path> required_files;
  std::uint64_t max_package_bytes = 0;  // 0: kMaxPackageBytes
  long feed_timeout_s = 0;              // the whole feed request; 0: kFeedTimeoutS
  // A package slower than low_speed_bytes a second for stall_timeout_s fails; 0: the constants.
  long stall_timeout_s = 0;
  long low_speed_bytes = 0;
};

// The bytes of each piece of the package and the announced total, as they arrive.
using ProgressSink =
    std::function<void(std::uint64_t chunk_bytes, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // The newer update the feed offers; none when the feed's version isn't newer than current.
  virtual std::expected<std::optional<FeedUpdate>, std::string> check(const std::string& feed_url,
                                                                      std::string_view current) = 0;
  virtual std::expected<std::string, std::string> download(const FeedUpdate& update,
                                                           const ProgressSink& progress) = 0;
  virtual std::expected<void, std::string> verify(std::string_view bytes,
                                                  const FeedUpdate& update) = 0;
  // Verifies again, unpacks beside the application's folder, checks the unpacked copy is whole
  // (the program, every required file, and the program answering --version with the offered
  // version), then replaces the folder, keeping the old one until the relaunch settles it.
  virtual std::expected<void, std::string> install(std::string_view bytes,
                                                   const FeedUpdate& update) = 0;
};

// The feed over HTTPS, minisign signatures with the configured key, tar.gz packages.
std::shared_ptr<Updater> make_signed_feed_updater(UpdaterConfig config);

}  // namespace ot::updates
