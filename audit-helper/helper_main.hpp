// The program's entry: command line, mode checks, socket set-up, thread start, then replay or
// the wait for the hub. Main thread only. The pauses and system sources are parameters so tests
// can run the real sequence quickly; the program itself uses the defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/packet_capture.hpp"
#include "platform/process_table.hpp"

namespace ot::audit_helper {

inline constexpr const char* kDefaultSocket = "/var/run/com.vantrel.ombrelterminal.audit.sock";

struct Options {
  bool console_user = false;
  std::optional<std::uint32_t> uid;  // none: not given or not a valid value
  std::filesystem::path sock = kDefaultSocket;
  std::optional<std::string> replay;
  std::uint64_t linger_seconds = 5;
  bool fixture = false;
  std::optional<std::uint32_t> ppid;
  bool version = false;
};

// The command line (without the program name) read into options; none on a usage error.
// Reading stops at `--version`.
std::optional<Options> parse_options(const std::vector<std::string>& args);

struct HelperParams {
  platform::ConsoleSources console;
  std::filesystem::path legacy_root = "/";
  std::string launchctl = "/bin/launchctl";
  std::chrono::milliseconds console_poll{2000};
  std::chrono::milliseconds watch_period{3000};
  std::chrono::milliseconds launchctl_pause{500};
  std::string eslogger;  // empty: the stand-in built beside the helper
  std::chrono::milliseconds no_fda_pause{10000};
  std::chrono::milliseconds restart_pause{30000};
  std::chrono::milliseconds first_client_wait{30000};
  // The packet source; live capture on every interface when empty.
  std::function<platform::PacketSourceResult()> packet_source;
  std::chrono::milliseconds capture_open_pause{30000};
  std::chrono::milliseconds capture_read_pause{5000};
  const platform::ProcessTable* processes = &platform::system_process_table();
};

// Runs the program; returns the exit status (paths that end the process from another thread
// exit there).
int helper_main(const std::vector<std::string>& args, const HelperParams& params = {});

// The entries of the earlier manual install that exist as a file or link, in table order.
std::vector<std::filesystem::path> legacy_install_paths(const std::filesystem::path& root);

}  // namespace ot::audit_helper
