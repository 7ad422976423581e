// ot-update-probe: the updater component and the relaunch layer alone, built once per version.
// With --version it says "ot-update-probe <version>". Otherwise it tells a relaunch's watch it
// has started and appends its version to OT_PROBE_MARKER; the first start in a marker's life
// then asks the feed in OT_TEST_UPDATE_FEED (key in OT_TEST_UPDATE_PUBKEY as the .pub text,
// authority in OT_TEST_UPDATE_CA), and with a newer version offered it downloads, verifies,
// installs over its own folder and becomes the new image.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>

#include "platform/app_install.hpp"
#include "updates/updater.hpp"

namespace {

int fail(const std::string& why) {
  std::cerr << "ot-update-probe " << OT_PROBE_VERSION << ": " << why << "\n";
  return 1;
}

const char* env(const char* name) {
  const char* value = ::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "ot-update-probe " << OT_PROBE_VERSION << "\n";
    return 0;
  }
  ot::platform::remember_start(argc, argv);
  ot::platform::take_relaunch_watch();
  ot::platform::confirm_started();
  std::error_code ec;
  const bool first = std::filesystem::file_size(env("OT_PROBE_MARKER"), ec) == 0 || ec;
  {
    std::ofstream marker(env("OT_PROBE_MARKER"), std::ios::app);
    marker << OT_PROBE_VERSION << "\n";
    if (!marker) return fail("can't write the marker");
  }
  // A version put back after a failed start doesn't update again.
  if (!first) return 0;
  ot::updates::UpdaterConfig config;
  config.feed_url = env("OT_TEST_UPDATE_FEED");
  config.public_key = env("OT_TEST_UPDATE_PUBKEY");
  config.ca_file = env("OT_TEST_UPDATE_CA");
  auto updater = ot::updates::make_signed_feed_updater(config);
  auto update = updater->check(*config.feed_url, OT_PROBE_VERSION);
  if (!update) return fail(update.error());
  if (!*update) return 0;  // already the newest
  auto bytes = updater->download(**update, {});
  if (!bytes) return fail(bytes.error());
  if (auto installed = updater->install(*bytes, **update); !installed) {
    return fail(installed.error());
  }
  return fail("couldn't start the new version: " + ot::platform::relaunch_started_executable());
}
