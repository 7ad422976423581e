/*
 * Builds the text of a sandbox profile by appending rules to one string, broad rules first and
 * their exceptions after them. The order is the logic: the last rule that matches an access
 * decides it, so moving a block changes what is allowed. Paths are quoted by one shared helper,
 * except the one matched by prefix, which is escaped as a regular expression. The profile reader
 * accepts a fixed set of forms, so a new form here needs a matching change there.
 */
#include "sandbox/profile.hpp"

#include <fmt/format.h>

#include <string_view>

#include "core/utf8.hpp"
#include "sandbox/home_places.hpp"

namespace ot::sandbox {
namespace {

namespace fs = std::filesystem;

// The profile reader holds the same set to undo the escaping; a character added only here would
// make it refuse the pattern.
constexpr std::string_view kRegexSpecials = "\\.^$|?*+()[]{}";

std::string subpath(const fs::path& path) {
  return fmt::format("(subpath {})", sbpl_string(path));
}

std::string literal(const fs::path& path) {
  return fmt::format("(literal {})", sbpl_string(path));
}

std::string deny_socket(const fs::path& socket) {
  return fmt::format("(deny network-outbound (remote unix-socket (path-literal {})))\n",
                     sbpl_string(socket));
}

// Whole components: /a/bc is not inside /a/b.
bool strictly_inside(const fs::path& path, const fs::path& folder) {
  // Both paths are walked in step. For /a/b/c in /a/b the folder runs out while "c" is left, so
  // the answer is true; for /a/b itself nothing is left, so it is false.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

}  // namespace

HomeMode home_mode(const SandboxSpec& spec) {
  if (spec.home) {
    if (*spec.home == "pick") return HomeMode::Pick;
    if (*spec.home == "write") return HomeMode::Write;
    return HomeMode::Read;
  }
  // wholeHome given as false still counts as an answer: it means Pick, whatever hideRest says.
  if (spec.whole_home) return *spec.whole_home ? HomeMode::Write : HomeMode::Pick;
  return spec.hide_rest ? HomeMode::Pick : HomeMode::Read;
}

bool hides_home(const ProfileInputs& inputs) {
  // Pick with hideRest off leaves the home folder readable; only writing is limited.
  return inputs.mode == HomeMode::Pick && inputs.hide_rest;
}

std::string sbpl_string(const fs::path& path) {
  std::string out = "\"";
  for (const char c : core::to_utf8_lossy(path.native())) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> prefix_pattern(const fs::path& path) {
  const std::string text = core::to_utf8_lossy(path.native());
  // Code points are checked, not bytes, because 0x80 to 0x9F take two bytes in UTF-8. A quote is
  // refused since it would end the pattern early.
  for (const char32_t c : core::code_points(text)) {
    if (c == '"' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  }
  std::string pattern = "^";
  for (const char c : text) {
    if (kRegexSpecials.find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  // There is no closing "$", so longer names match too: /h/.zcompdump becomes ^/h/\.zcompdump,
  // which also covers /h/.zcompdump.old.
  return pattern;
}

std::string build_profile(const ProfileInputs& in) {
  std::string p = "(version 1)\n(allow default)\n(deny file-write*)\n";

  p += "(allow file-write*\n";
  for (const char* place : {"/private/tmp", "/private/var/folders", "/dev/fd", "/dev/null",
                            "/dev/zero", "/dev/dtracehelper"}) {
    p += fmt::format("  {}\n", subpath(place));
  }
  p += "  (regex #\"^/dev/ttys[0-9]+$\") (literal \"/dev/tty\") (regex #\"^/dev/ptmx$\")\n";
  p += fmt::format("  {}\n", subpath(in.scratch));
  if (in.mode == HomeMode::Write) p += fmt::format("  {}\n", subpath(in.home));
  for (const auto& share : in.shares) {
    if (share.rw) p += fmt::format("  {}\n", subpath(share.path));
  }
  p += ")\n";

  // A read-only share may lie inside a writable place, such as the home folder in Write mode, so
  // it needs its own denial after the allow above.
  std::string read_only;
  for (const auto& share : in.shares) {
    if (!share.rw) read_only += " " + subpath(share.path);
  }
  if (!read_only.empty()) p += "(deny file-write*" + read_only + ")\n";

  // Coming after the allow, this closes the startup files even in Write mode or under a writable
  // share.
  p += "(deny file-write*";
  for (const std::string_view entry : kHomeStartupFiles) p += " " + subpath(in.home / entry);
  const fs::path zcompdump = in.home / ".zcompdump";
  if (auto pattern = prefix_pattern(zcompdump)) {
    p += fmt::format(" (regex #\"{}\")", *pattern);
  } else {
    p += " " + subpath(zcompdump);
  }
  p += ")\n";

  if (hides_home(in)) {
    p += fmt::format("(deny file-read* {})\n", subpath(in.home));
    p += "(allow file-read*\n";
    // The literal opens the home folder itself, not what is in it.
    p += fmt::format("  {}\n", literal(in.home));
    p += fmt::format("  {}\n", subpath(in.scratch));
    for (const auto& share : in.shares) {
      p += fmt::format("  {}\n", subpath(share.path));
      if (!strictly_inside(share.path, in.home)) continue;
      // Opens the folders between home and the share, without their contents. With home /h and
      // share /h/x/y/z this adds /h/x/y and /h/x, then stops at /h.
      for (fs::path up = share.path.parent_path(); up != in.home && strictly_inside(up, in.home);
           up = up.parent_path()) {
        p += fmt::format("  {}\n", literal(up));
      }
    }
    p += ")\n";
  }

  // Placed after the shares so that a share holding a secret doesn't open it again.
  if (in.protect_secrets) {
    p += "(deny file-read* file-write*\n";
    for (std::size_t i = 0; i < kSandboxHiddenSecrets; ++i) {
      p += fmt::format("  {}\n", subpath(in.home / kHomeSecrets[i]));
    }
    for (const std::string_view entry : kPlatformHiddenSecrets) {
      p += fmt::format("  {}\n", subpath(in.home / entry));
    }
    p += ")\n";
  }

  if (in.api) {
    p += fmt::format("(deny file-read* file-write* {})\n", subpath(*in.api));
    p += deny_socket(*in.api / "api.sock");
  }
  if (in.data) {
    p += fmt::format("(deny file-read* file-write* {})\n", subpath(*in.data));
    // The scratch folder may lie in the data folder, so it is reopened after that denial.
    p += fmt::format("(allow file-read* file-write* {})\n", subpath(in.scratch));
    p += deny_socket(*in.data / "api.sock");
  }
  for (const auto& socket : in.sockets) p += deny_socket(socket);

  if (!in.keychain) {
    p += "(deny mach-lookup (global-name \"com.apple.SecurityServer\") (global-name "
         "\"com.apple.securityd\") (global-name \"com.apple.security.agent\") (global-name "
         "\"com.apple.trustd.agent\"))\n";
  }
  if (!in.network) {
    p += "(deny network-outbound (remote ip \"*:*\"))\n";
    p += "(allow network-outbound (remote ip \"localhost:*\"))\n";
    // Name lookups go through this local socket, which the ip rules don't cover.
    p += deny_socket("/private/var/run/mDNSResponder");
  }
  p += "(deny appleevent-send)\n";
  p += "(deny mach-lookup (global-name-regex #\"^com\\.apple\\.coreservices\\.\") "
       "(global-name-regex #\"^com\\.apple\\.lsd\\.\") (global-name "
       "\"com.apple.launchservicesd\"))\n";
  p += "(deny process-exec (literal \"/usr/bin/open\") (literal \"/usr/bin/osascript\") (literal "
       "\"/usr/bin/automator\") (literal \"/usr/bin/shortcuts\") (literal "
       "\"/usr/bin/sandbox-exec\"))\n";
  // Closes the terminals opened for writing near the top, then gives back those the sandbox opens
  // itself and, below, the one it was started on.
  p += "(deny file-read* file-write* (regex #\"^/dev/ttys[0-9]+$\"))\n";
  p += "(allow file-read* file-write* (require-all (regex #\"^/dev/ttys[0-9]+$\") (extension "
       "\"com.apple.sandbox.pty\")))\n";
  if (in.tty && in.tty->native().starts_with("/dev/ttys")) {
    p += fmt::format("(allow file-read* file-write* {})\n", literal(*in.tty));
  }
  return p;
}

}  // namespace ot::sandbox
