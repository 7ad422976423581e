// The feed is small and read whole; the package is held in memory, so both are capped.
#include <fmt/format.h>

#include "core/json_file.hpp"
#include "platform/app_install.hpp"
#include "platform/child_process.hpp"
#include "platform/https_get.hpp"
#include "updates/minisign.hpp"
#include "updates/updater.hpp"
#include "updates/version.hpp"

namespace ot::updates {

namespace {

using nlohmann::json;

// 1 MiB.
constexpr std::uint64_t kMaxFeedBytes = 1024 * 1024;
constexpr long kMaxRedirects = 5;
constexpr std::string_view kUserAgent = "ombrel-terminal-updater";
// Loading the application library maps its libraries from a cold disk on a busy machine.
constexpr auto kVersionAnswerLimit = std::chrono::seconds(30);

// Returns a copy, so the text stays valid after the feed object is moved away. The error names the
// member.
std::expected<std::string, std::string> text_member(const json& feed, const char* key) {
  auto it = feed.find(key);
  if (it == feed.end() || !it->is_string()) {
    return std::unexpected(fmt::format("the update feed has no {}", key));
  }
  return it->get<std::string>();
}

// The unpacked copy in folder is whole: every file the program loads is there, and the program
// starts and answers --version with the offered version (a line "<name> <version>").
std::expected<void, std::string> check_unpacked(const std::filesystem::path& folder,
                                                const std::filesystem::path& program,
                                                const std::vector<std::filesystem::path>& required,
                                                const std::string& version) {
  // Looked at before the program is started, so that a missing file is reported by name and not
  // through a failed start. The error_code overload keeps a file system error from throwing; it
  // counts as missing.
  for (const auto& file : required) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / file, ec)) {
      return std::unexpected(fmt::format("the package has no {}", file.string()));
    }
  }
  // Standard error joined: a loader's complaint names what is missing.
  auto run = platform::run_capturing_checked((folder / program).string(), {"--version"},
                                             kVersionAnswerLimit, true);
  if (!run) return std::unexpected("the new version doesn't start: " + run.error());
  if (run->timed_out) {
    return std::unexpected(std::string("the new version doesn't answer --version"));
  }
  std::vector<std::string> lines;
  // Splits the joined output and drops empty lines, so that the last entry is the last thing the
  // program really said, for the messages below.
  for (std::size_t at = 0; at < run->output.size();) {
    const auto end = std::min(run->output.find('\n', at), run->output.size());
    if (end > at) lines.push_back(run->output.substr(at, end - at));
    at = end + 1;
  }
  const std::string said = lines.empty() ? std::string() : lines.back();
  // The exit is judged before the output: a program that prints the right version and then fails
  // is still refused.
  if (!run->end || !run->end->exited() || run->end->exit_code() != 0) {
    return std::unexpected(fmt::format("the new version doesn't start ({}){}{}",
                                       run->end ? run->end->describe() : "not waited for",
                                       said.empty() ? "" : ": ", said));
  }
  const auto offered = parse_version(version);
  // Every line is tried, since the joined standard error may put other text around the answer. The
  // part after the last blank is compared as a parsed version, so "name 0.1.6" matches an offered
  // 0.1.6. An offered version that doesn't parse matches nothing.
  for (const auto& line : lines) {
    const auto blank = line.rfind(' ');
    if (blank != std::string::npos && offered && parse_version(line.substr(blank + 1)) == offered) {
      return {};
    }
  }
  return std::unexpected(fmt::format("the new version says it is \"{}\", not {}", said, version));
}

// Carries an update through check, download and install. The FeedUpdate that check fills holds the
// address, version and signature the later steps use, while the public key comes from the
// configuration and never from the feed. The object changes no state of its own after
// construction, so the caller passes the update and the bytes from step to step.
class SignedFeedUpdater final : public Updater {
 public:
  explicit SignedFeedUpdater(UpdaterConfig config) : config_(std::move(config)) {}

  // Three outcomes: an error, an empty optional when the feed offers nothing newer, or the update.
  // The package isn't fetched here and its signature is only decoded, not checked.
  std::expected<std::optional<FeedUpdate>, std::string> check(const std::string& feed_url,
                                                              std::string_view current) override {
    platform::HttpsRequest request;
    request.url = feed_url;
    request.user_agent = kUserAgent;
    request.headers = {"Accept: application/json"};
    request.max_redirects = kMaxRedirects;
    // Zero or less in the configuration means the built-in limit.
    request.timeout_s = config_.feed_timeout_s > 0 ? config_.feed_timeout_s : kFeedTimeoutS;
    request.max_bytes = kMaxFeedBytes;
    request.too_large = "the update feed is too large";
    request.ca_file = config_.ca_file;
    auto response = platform::https_get(request);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(
          fmt::format("the update feed answered {}", platform::status_line(response->status)));
    }
    auto feed = core::parse_json_text(response->body);
    if (!feed || !feed->is_object())
      return std::unexpected(std::string("the update feed isn't JSON"));
    auto version = text_member(*feed, "version");
    if (!version) return std::unexpected(version.error());
    const auto offered = parse_version(*version);
    if (!offered)
      return std::unexpected(fmt::format("the update feed's version {} isn't one", *version));
    const auto running = parse_version(current);
    // An equal version is no update either. When the running version can't be parsed, the offered
    // one counts as newer. Returning here also means that the address and signature of an old
    // release are not looked at.
    if (running && *offered <= *running) return std::nullopt;

    FeedUpdate update;
    // The feed's own text, not a canonical form: verification compares it byte for byte with the
    // version field of the trusted comment.
    update.version = *version;
    // Notes are optional, so a missing or mistyped member leaves them as they were, unlike the
    // address and the signature, which are required.
    if (auto notes = feed->find("notes"); notes != feed->end() && notes->is_string()) {
      update.notes = notes->get<std::string>();
    }
    auto url = text_member(*feed, "url");
    if (!url) return std::unexpected(url.error());
    if (!url->starts_with("https://")) {
      return std::unexpected(std::string("the update feed's package address isn't https"));
    }
    update.url = *url;
    auto signature = text_member(*feed, "signature");
    if (!signature) return std::unexpected(signature.error());
    // The member is Base64 around the whole signature text, whose second and fourth lines are
    // Base64 again. This takes off the outer layer only; verify_minisign decodes the lines.
    auto minisig = base64_decode(*signature);
    if (!minisig) return std::unexpected(std::string("the update feed's signature isn't Base64"));
    update.signature = std::move(*minisig);
    // Last, because moving the feed empties it and the members above are read from it.
    update.feed = std::move(*feed);
    return update;
  }

  std::expected<std::string, std::string> download(const FeedUpdate& update,
                                                   const ProgressSink& progress) override {
    platform::HttpsRequest request;
    request.url = update.url;
    request.user_agent = kUserAgent;
    request.headers = {"Accept: application/octet-stream"};
    request.max_redirects = kMaxRedirects;
    // A download is limited by stalling and low speed where the feed has a total time, so a large
    // package on a slow but steady line can finish.
    request.stall_timeout_s =
        config_.stall_timeout_s > 0 ? config_.stall_timeout_s : kStallTimeoutS;
    request.low_speed_bytes =
        config_.low_speed_bytes > 0 ? config_.low_speed_bytes : kLowSpeedBytes;
    request.max_bytes = config_.max_package_bytes ? config_.max_package_bytes : kMaxPackageBytes;
    request.too_large = "the package is larger than this build accepts";
    request.ca_file = config_.ca_file;
    // The callback only reports the size of a chunk and the total, when known; the bytes
    // themselves are taken from the response's body afterwards. An empty progress function is
    // allowed.
    auto response = platform::https_get(
        request, [&](std::string_view chunk, std::optional<std::uint64_t> total) {
          if (progress) progress(chunk.size(), total);
        });
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(fmt::format("Download request failed with status: {}",
                                         platform::status_line(response->status)));
    }
    // Bytes leave this method only once they match the signature, so a caller never receives an
    // unverified package.
    if (auto verified = verify(response->body, update); !verified) {
      return std::unexpected(verified.error());
    }
    return std::move(response->body);
  }

  std::expected<void, std::string> verify(std::string_view bytes,
                                          const FeedUpdate& update) override {
    return verify_minisign(bytes, update.signature, config_.public_key, update.version);
  }

  std::expected<void, std::string> install(std::string_view bytes,
                                           const FeedUpdate& update) override {
    // The bytes were handed back to the caller after the download, so they are checked again
    // against the same update before anything is unpacked.
    if (auto verified = verify(bytes, update); !verified) return verified;
    // A configured path wins over that of the running program. Its folder is where the archive is
    // installed, and its file name is the program looked for in the new copy.
    const auto executable =
        config_.executable ? config_.executable : platform::started_executable();
    if (!executable) return std::unexpected(std::string("the program's own path isn't known"));
    const std::filesystem::path program = executable->filename();
    // The check is handed over as a callback that gets the folder of the unpacked copy, and its
    // error says why that copy was refused. The references it captures are used within this call.
    return platform::install_app_archive(
        bytes, executable->parent_path(), program, [&](const std::filesystem::path& folder) {
          return check_unpacked(folder, program, config_.required_files, update.version);
        });
  }

 private:
  UpdaterConfig config_;
};

}  // namespace

std::shared_ptr<Updater> make_signed_feed_updater(UpdaterConfig config) {
  return std::make_shared<SignedFeedUpdater>(std::move(config));
}

}  // namespace ot::updates
