// The home lists are the light sandbox's own, so the audit log names exactly what a sandbox
// hides or protects, plus a few secrets that only the audit log names.
#include "audit/file_policy.hpp"

#include <array>

#include "sandbox/home_places.hpp"

namespace ot::audit {
namespace {

// Paths are compared as text, and on macOS /etc is a link to /private/etc, so both spellings are
// listed.
constexpr std::array<std::string_view, 11> kSystemConfigPaths = {
    "/Library/LaunchAgents",
    "/Library/LaunchDaemons",
    "/etc/sudoers",
    "/private/etc/sudoers",
    "/etc/pam.d",
    "/private/etc/pam.d",
    "/etc/hosts",
    "/private/etc/hosts",
    "/etc/ssh",
    "/private/etc/ssh",
    "/Library/Keychains",
};

// A path of slashes alone becomes empty, which callers must allow for.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The slash after base keeps whole names apart: "/etc/ssh" covers "/etc/ssh/sshd_config" but not
// "/etc/sshd".
bool equal_or_below(std::string_view path, std::string_view base) {
  return path == base ||
         (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

// Looks at the last path component alone, with ASCII capitals lowered: "Server.PEM" counts, and so
// does "id_rsa.pub" by its prefix, but ".envrc" doesn't.
bool secret_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view n = name;
  return n == ".env" || n.starts_with(".env.") || n.ends_with(".pem") || n.ends_with(".key") ||
         n.ends_with(".p12") || n.starts_with("id_rsa") || n.starts_with("id_ed25519") ||
         n.starts_with("id_ecdsa");
}

}  // namespace

// With home "/Users/a/" and entry ".ssh" the base is "/Users/a/.ssh".
bool path_under_home(std::string_view path, std::string_view home, std::string_view entry) {
  std::string full(trim_trailing_slashes(home));
  full += '/';
  full += entry;
  return equal_or_below(path, full);
}

// The first match wins, so the order of the tests decides the reason: a ".pem" file inside the
// data folder is "Ombrel data", not "secret".
std::optional<std::string> sensitive_reason(std::string_view path, std::string_view home,
                                            std::string_view data) {
  if (!home.empty()) {
    for (const auto entry : sandbox::kHomeSecrets) {
      if (path_under_home(path, home, entry)) return "secret";
    }
    for (const auto places : {sandbox::kPlatformHiddenSecrets, sandbox::kPlatformNamedSecrets}) {
      for (const auto entry : places) {
        if (path_under_home(path, home, entry)) return "secret";
      }
    }
    for (const auto entry : sandbox::kHomeStartupFiles) {
      if (path_under_home(path, home, entry)) return "startup file";
    }
  }
  const std::string_view d = trim_trailing_slashes(data);
  // An empty base would match every absolute path, so an empty data folder, or "/" once trimmed,
  // skips this test.
  if (!d.empty() && equal_or_below(path, d)) return "Ombrel data";
  if (secret_file_name(path)) return "secret";
  for (const auto s : kSystemConfigPaths) {
    // Also takes in siblings that continue with a dot, such as "/etc/sudoers.d/x" or
    // "/etc/hosts.bak".
    const bool dotted = path.size() > s.size() && path.starts_with(s) && path[s.size()] == '.';
    if (equal_or_below(path, s) || dotted) {
      // "Launch" occurs in just the two launchd folders of the list.
      return s.find("Launch") != std::string_view::npos ? "startup file" : "system config";
    }
  }
  return std::nullopt;
}

bool file_event_kept(std::string_view policy, std::string_view kind, bool sensitive) {
  // Kinds other than "read" return before the policy is looked at, so "none" drops reads alone.
  if (kind != "read") return true;
  if (policy == "none") return false;
  if (policy == "all") return true;
  return sensitive;
}

}  // namespace ot::audit
