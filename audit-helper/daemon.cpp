/*
 * Clears away an earlier install and then keeps watch for reasons to end the process. The removal
 * looks for a fixed list of paths under a root, asks launchctl to stop the old service if it finds
 * one, and deletes what it found. The watch is a loop on its own thread that compares the console
 * user and the program file's identity with the values taken at its start. Either change ends the
 * whole process with status 0.
 */
#include "audit-helper/daemon.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/helper_socket.hpp"
#include "platform/proc_facts.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "platform/thread.hpp"

namespace ot::audit_helper {
namespace {

// The entries are relative because joining an absolute path would discard `root`.
constexpr const char* kLegacyEntries[] = {
    "Library/LaunchDaemons/com.vantrel.ombrelterminal.audit-helper.plist",
    "Library/PrivilegedHelperTools/Ombrel Terminal Auditor",
    "Library/PrivilegedHelperTools/Ombrel Terminal Auditor.new",
    "Library/PrivilegedHelperTools/com.vantrel.ombrelterminal.audit-helper",
    "Library/PrivilegedHelperTools/com.vantrel.ombrelterminal.audit-helper.new",
};
constexpr const char* kLegacyLabel = "com.vantrel.ombrelterminal.audit-helper";

void exit_with(const std::string& line) {
  std::fputs(("ombrel-audit-helper: " + line + "\n").c_str(), stderr);
  platform::exit_now(0);
}

}  // namespace

std::vector<std::filesystem::path> legacy_install_paths(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const char* entry : kLegacyEntries) {
    const auto path = root / entry;
    std::error_code ec;
    // Looks at a link itself, so a dangling link is found too. Directories are left alone.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (!ec && (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status))) {
      found.push_back(path);
    }
  }
  return found;
}

std::vector<std::filesystem::path> remove_legacy_install(const HelperParams& params) {
  const auto kept = legacy_install_paths(params.legacy_root);
  if (kept.empty()) return {};
  // There is no launchctl on this system, so this normally fails at once and goes on.
  const auto end =
      platform::run_quietly(params.launchctl, {"bootout", std::string("system/") + kLegacyLabel});
  // The pause is skipped unless launchctl ran and reported success.
  if (end && end->exited() && end->exit_code() == 0)
    std::this_thread::sleep_for(params.launchctl_pause);
  std::vector<std::filesystem::path> removed;
  for (const auto& path : kept) {
    std::error_code ec;
    // `remove` answers false for a path already gone, so the result lists just what this call
    // deleted.
    if (std::filesystem::remove(path, ec) && !ec) removed.push_back(path);
  }
  return removed;
}

void start_watch(std::uint32_t served_uid, const HelperParams& params) {
  // The path is read once; a later rename over it is then seen as a new inode at that path.
  const auto own = platform::own_executable();
  const std::string path = own ? *own : std::string();
  // Without a path or identity the file check is off and the console check still runs.
  const auto identity = own ? platform::file_identity(path) : std::nullopt;
  // Captured by value, as the thread outlives `params`.
  auto body = [served_uid, path, identity, console = params.console, period = params.watch_period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      const auto uid = platform::console_uid(console);
      if (uid && *uid != served_uid) {
        exit_with("uid " + std::to_string(*uid) + " is at the console now; restarting for them");
      }
      if (identity) {
        const auto now = platform::file_identity(path);
        // A file that can't be read at this moment, as in the middle of a replacement, doesn't end
        // the process.
        if (now && *now != *identity) {
          exit_with("updated on disk; restarting on the new version");
        }
      }
    }
  };
  (void)platform::start_named_thread("watch", std::move(body));
}

}  // namespace ot::audit_helper
