// The profile text, byte for byte: two specs that together reach every piece, and the cases
// where a path's text changes how it is written.
#include <gtest/gtest.h>

#include "sandbox/profile.hpp"

namespace {

using ot::sandbox::build_profile;
using ot::sandbox::HomeMode;
using ot::sandbox::ProfileInputs;

// Both golden specs pass this in `sockets` and expect one network-outbound denial for it, placed
// after the one for the data folder's api.sock. The goldens spell the path out, so a change here
// needs the same change in both texts.
constexpr const char* kAuditSocket = "/private/var/run/com.vantrel.ombrelterminal.audit.sock";

// Read mode, secrets protected, Keychain closed, on the network; the data folder holds the
// control API; this terminal is a system tty.
TEST(Profile, DefaultSpecWithASystemTty) {
  // Mode, network, secrets and Keychain are left at their defaults, so this golden also pins what
  // a freshly made ProfileInputs means.
  ProfileInputs in;
  // The dot matters: a subpath takes it as it is, but in the .zcompdump regex it must come out as
  // `a\.b`, or the rule would also match a home such as /Users/aXb.
  in.home = "/Users/a.b";
  // The scratch folder lies inside the data folder. The profile first denies all of /D and then
  // allows /D/sandboxes/default again; later rules win, so the other order would shut the shell
  // out of its own scratch folder.
  in.scratch = "/D/sandboxes/default";
  // With `api` unset, the control socket's path comes from this folder: /D gives a denial of
  // /D/api.sock and no second pair of rules.
  in.data = "/D";
  in.sockets = {kAuditSocket};
  // The name matches `^/dev/ttys[0-9]+$`, so the blanket tty denial would cut the shell off from
  // its own terminal. The last rule of the profile opens this one path again and has to follow
  // that denial.
  in.tty = "/dev/ttys003";
  // The whole profile is compared as one string, so rule order, spacing and the final newline all
  // count. The first bracket after GOLDEN belongs to the raw string's delimiter and the second
  // opens `(version 1)`; backslashes inside stand for themselves.
  EXPECT_EQ(build_profile(in), R"GOLDEN((version 1)
(allow default)
(deny file-write*)
(allow file-write*
  (subpath "/private/tmp")
  (subpath "/private/var/folders")
  (subpath "/dev/fd")
  (subpath "/dev/null")
  (subpath "/dev/zero")
  (subpath "/dev/dtracehelper")
  (regex #"^/dev/ttys[0-9]+$") (literal "/dev/tty") (regex #"^/dev/ptmx$")
  (subpath "/D/sandboxes/default")
)
(deny file-write* (subpath "/Users/a.b/.zshenv") (subpath "/Users/a.b/.zprofile") (subpath "/Users/a.b/.zshrc") (subpath "/Users/a.b/.zlogin") (subpath "/Users/a.b/.zlogout") (subpath "/Users/a.b/.bashrc") (subpath "/Users/a.b/.bash_profile") (subpath "/Users/a.b/.bash_login") (subpath "/Users/a.b/.bash_logout") (subpath "/Users/a.b/.profile") (subpath "/Users/a.b/.inputrc") (subpath "/Users/a.b/.kshrc") (subpath "/Users/a.b/.mkshrc") (subpath "/Users/a.b/.yashrc") (subpath "/Users/a.b/.yash_profile") (subpath "/Users/a.b/.config/yash") (subpath "/Users/a.b/.config/fish") (subpath "/Users/a.b/.local/share/fish") (subpath "/Users/a.b/.tcshrc") (subpath "/Users/a.b/.cshrc") (subpath "/Users/a.b/.login") (subpath "/Users/a.b/.logout") (subpath "/Users/a.b/.config/nushell") (subpath "/Users/a.b/.local/share/nushell") (subpath "/Users/a.b/Library/Application Support/nushell") (subpath "/Users/a.b/.config/elvish") (subpath "/Users/a.b/.elvish") (subpath "/Users/a.b/.local/share/elvish") (subpath "/Users/a.b/.xonshrc") (subpath "/Users/a.b/.config/xonsh") (subpath "/Users/a.b/.local/share/xonsh") (subpath "/Users/a.b/.config/powershell") (subpath "/Users/a.b/.local/share/powershell") (subpath "/Users/a.b/.gitconfig") (subpath "/Users/a.b/.config/git") (subpath "/Users/a.b/Library/LaunchAgents") (regex #"^/Users/a\.b/\.zcompdump"))
(deny file-read* file-write*
  (subpath "/Users/a.b/.ssh")
  (subpath "/Users/a.b/.gnupg")
  (subpath "/Users/a.b/.aws")
  (subpath "/Users/a.b/.azure")
  (subpath "/Users/a.b/.kube")
  (subpath "/Users/a.b/.docker")
  (subpath "/Users/a.b/.config/gh")
  (subpath "/Users/a.b/.config/gcloud")
  (subpath "/Users/a.b/.netrc")
  (subpath "/Users/a.b/.npmrc")
  (subpath "/Users/a.b/.pypirc")
  (subpath "/Users/a.b/.git-credentials")
  (subpath "/Users/a.b/.config/git/credentials")
  (subpath "/Users/a.b/.password-store")
  (subpath "/Users/a.b/Library/Keychains")
  (subpath "/Users/a.b/Library/Cookies")
  (subpath "/Users/a.b/Library/Safari")
  (subpath "/Users/a.b/Library/Mail")
  (subpath "/Users/a.b/Library/Messages")
  (subpath "/Users/a.b/Library/Containers/com.apple.Safari")
  (subpath "/Users/a.b/Library/Application Support/Google/Chrome")
  (subpath "/Users/a.b/Library/Application Support/BraveSoftware")
  (subpath "/Users/a.b/Library/Application Support/Microsoft Edge")
  (subpath "/Users/a.b/Library/Application Support/Firefox")
  (subpath "/Users/a.b/Library/Application Support/Arc")
  (subpath "/Users/a.b/Library/Application Support/com.apple.TCC")
  (subpath "/Users/a.b/Library/Group Containers/group.com.apple.notes")
  (subpath "/Users/a.b/.local/share/keyrings")
  (subpath "/Users/a.b/.local/share/kwalletd")
  (subpath "/Users/a.b/.thunderbird")
  (subpath "/Users/a.b/.icedove")
  (subpath "/Users/a.b/.local/share/evolution")
  (subpath "/Users/a.b/.config/evolution")
  (subpath "/Users/a.b/.config/Signal")
  (subpath "/Users/a.b/.mozilla")
  (subpath "/Users/a.b/.config/google-chrome")
  (subpath "/Users/a.b/.config/chromium")
  (subpath "/Users/a.b/.config/BraveSoftware")
  (subpath "/Users/a.b/.config/microsoft-edge")
  (subpath "/Users/a.b/.config/vivaldi")
)
(deny file-read* file-write* (subpath "/D"))
(allow file-read* file-write* (subpath "/D/sandboxes/default"))
(deny network-outbound (remote unix-socket (path-literal "/D/api.sock")))
(deny network-outbound (remote unix-socket (path-literal "/private/var/run/com.vantrel.ombrelterminal.audit.sock")))
(deny mach-lookup (global-name "com.apple.SecurityServer") (global-name "com.apple.securityd") (global-name "com.apple.security.agent") (global-name "com.apple.trustd.agent"))
(deny appleevent-send)
(deny mach-lookup (global-name-regex #"^com\.apple\.coreservices\.") (global-name-regex #"^com\.apple\.lsd\.") (global-name "com.apple.launchservicesd"))
(deny process-exec (literal "/usr/bin/open") (literal "/usr/bin/osascript") (literal "/usr/bin/automator") (literal "/usr/bin/shortcuts") (literal "/usr/bin/sandbox-exec"))
(deny file-read* file-write* (regex #"^/dev/ttys[0-9]+$"))
(allow file-read* file-write* (require-all (regex #"^/dev/ttys[0-9]+$") (extension "com.apple.sandbox.pty")))
(allow file-read* file-write* (literal "/dev/ttys003"))
)GOLDEN");
}

// Hidden home with shares inside and outside it, a separate control API folder, offline,
// Keychain open, secrets not protected, a tty that isn't the system's.
TEST(Profile, HiddenHomeSharesOfflineAndASeparateApiFolder) {
  ProfileInputs in;
  in.home = "/Users/a.b";
  in.scratch = "/D/sandboxes/box-1";
  // Scratch turns up three times in the expected text: in the write list, in the read list of the
  // hidden home, and after the denial of /D. The last one is needed because that denial covers
  // reads and writes and comes after both lists.
  in.data = "/D";
  // A folder of its own for the control API gets its own denial and its own api.sock rule, ahead
  // of those for /D. Nothing under /A is opened again, as scratch isn't there.
  in.api = "/A";
  // The flag says whether a share is writable: true adds it to the write list, false puts it in
  // the shared write denial. For reading, each share is followed by literals for the folders
  // between it and the home, nearest first: work/x/y adds work/x and work, docs adds none, and
  // /Volumes/ext lies outside the home and adds none. Repeats stay, so work appears twice.
  in.shares = {{"/Users/a.b/work/app", true},
               {"/Volumes/ext", false},
               {"/Users/a.b/docs", false},
               {"/Users/a.b/work/x/y", false}};
  in.sockets = {kAuditSocket};
  // This doesn't match the ttys pattern, so no rule for it follows the tty denial and the golden
  // ends with the pty extension rule.
  in.tty = "/dev/pts/3";
  in.mode = HomeMode::Pick;
  // With Pick mode, this yields a read denial for the whole home followed by a list of what may be
  // read. The home itself is in that list as a literal, which opens the folder but not what lies
  // in it.
  in.hide_rest = true;
  // Going offline takes three rules: deny every IP address, allow localhost again after it, and
  // deny the mDNSResponder socket, through which names could still be looked up without an IP
  // connection of the shell's own.
  in.network = false;
  // Drops the long block that denies .ssh, .aws, browser data and the like. The write denial for
  // startup files isn't part of it and stays.
  in.protect_secrets = false;
  // Drops just the mach-lookup rule for the security services; the launch services rule remains
  // with the Keychain open.
  in.keychain = true;
  EXPECT_EQ(build_profile(in), R"GOLDEN((version 1)
(allow default)
(deny file-write*)
(allow file-write*
  (subpath "/private/tmp")
  (subpath "/private/var/folders")
  (subpath "/dev/fd")
  (subpath "/dev/null")
  (subpath "/dev/zero")
  (subpath "/dev/dtracehelper")
  (regex #"^/dev/ttys[0-9]+$") (literal "/dev/tty") (regex #"^/dev/ptmx$")
  (subpath "/D/sandboxes/box-1")
  (subpath "/Users/a.b/work/app")
)
(deny file-write* (subpath "/Volumes/ext") (subpath "/Users/a.b/docs") (subpath "/Users/a.b/work/x/y"))
(deny file-write* (subpath "/Users/a.b/.zshenv") (subpath "/Users/a.b/.zprofile") (subpath "/Users/a.b/.zshrc") (subpath "/Users/a.b/.zlogin") (subpath "/Users/a.b/.zlogout") (subpath "/Users/a.b/.bashrc") (subpath "/Users/a.b/.bash_profile") (subpath "/Users/a.b/.bash_login") (subpath "/Users/a.b/.bash_logout") (subpath "/Users/a.b/.profile") (subpath "/Users/a.b/.inputrc") (subpath "/Users/a.b/.kshrc") (subpath "/Users/a.b/.mkshrc") (subpath "/Users/a.b/.yashrc") (subpath "/Users/a.b/.yash_profile") (subpath "/Users/a.b/.config/yash") (subpath "/Users/a.b/.config/fish") (subpath "/Users/a.b/.local/share/fish") (subpath "/Users/a.b/.tcshrc") (subpath "/Users/a.b/.cshrc") (subpath "/Users/a.b/.login") (subpath "/Users/a.b/.logout") (subpath "/Users/a.b/.config/nushell") (subpath "/Users/a.b/.local/share/nushell") (subpath "/Users/a.b/Library/Application Support/nushell") (subpath "/Users/a.b/.config/elvish") (subpath "/Users/a.b/.elvish") (subpath "/Users/a.b/.local/share/elvish") (subpath "/Users/a.b/.xonshrc") (subpath "/Users/a.b/.config/xonsh") (subpath "/Users/a.b/.local/share/xonsh") (subpath "/Users/a.b/.config/powershell") (subpath "/Users/a.b/.local/share/powershell") (subpath "/Users/a.b/.gitconfig") (subpath "/Users/a.b/.config/git") (subpath "/Users/a.b/Library/LaunchAgents") (regex #"^/Users/a\.b/\.zcompdump"))
(deny file-read* (subpath "/Users/a.b"))
(allow file-read*
  (literal "/Users/a.b")
  (subpath "/D/sandboxes/box-1")
  (subpath "/Users/a.b/work/app")
  (literal "/Users/a.b/work")
  (subpath "/Volumes/ext")
  (subpath "/Users/a.b/docs")
  (subpath "/Users/a.b/work/x/y")
  (literal "/Users/a.b/work/x")
  (literal "/Users/a.b/work")
)
(deny file-read* file-write* (subpath "/A"))
(deny network-outbound (remote unix-socket (path-literal "/A/api.sock")))
(deny file-read* file-write* (subpath "/D"))
(allow file-read* file-write* (subpath "/D/sandboxes/box-1"))
(deny network-outbound (remote unix-socket (path-literal "/D/api.sock")))
(deny network-outbound (remote unix-socket (path-literal "/private/var/run/com.vantrel.ombrelterminal.audit.sock")))
(deny network-outbound (remote ip "*:*"))
(allow network-outbound (remote ip "localhost:*"))
(deny network-outbound (remote unix-socket (path-literal "/private/var/run/mDNSResponder")))
(deny appleevent-send)
(deny mach-lookup (global-name-regex #"^com\.apple\.coreservices\.") (global-name-regex #"^com\.apple\.lsd\.") (global-name "com.apple.launchservicesd"))
(deny process-exec (literal "/usr/bin/open") (literal "/usr/bin/osascript") (literal "/usr/bin/automator") (literal "/usr/bin/shortcuts") (literal "/usr/bin/sandbox-exec"))
(deny file-read* file-write* (regex #"^/dev/ttys[0-9]+$"))
(allow file-read* file-write* (require-all (regex #"^/dev/ttys[0-9]+$") (extension "com.apple.sandbox.pty")))
)GOLDEN");
}

TEST(Profile, WriteHomeKeepsReadOnlySharesAndStartupFilesAfterIt) {
  ProfileInputs in;
  in.home = "/h";
  in.scratch = "/d/sandboxes/s";
  // The second share is writable and is also one of the protected startup folders, so two rules
  // contradict each other about the same path.
  in.shares = {{"/h/ro", false}, {"/h/.config/fish", true}};
  in.mode = HomeMode::Write;
  const std::string text = build_profile(in);
  // The two leading spaces and the newline tie the match to an entry of the multi-line write list.
  // Entries of one-line rules have neither.
  const auto write_list = text.find("  (subpath \"/h\")\n");
  const auto fish_write = text.find("  (subpath \"/h/.config/fish\")\n");
  const auto ro_line = text.find("(deny file-write* (subpath \"/h/ro\"))\n");
  // Two neighbours joined by a single space occur in the one-line startup denial but not in the
  // write list, where each entry has its own line. That keeps this apart from the entry found for
  // fish_write.
  const auto startup =
      text.find(" (subpath \"/h/.config/fish\") (subpath \"/h/.local/share/fish\")");
  // These come first because npos is the largest value: a missing ro_line would otherwise satisfy
  // the less-than check below. A missing fish_write needs no check of its own, since npos fails to
  // be less than a found startup.
  ASSERT_NE(write_list, std::string::npos);
  ASSERT_NE(ro_line, std::string::npos);
  ASSERT_NE(startup, std::string::npos);
  // The home's write permission has to precede the share's denial. In the other order the later
  // rule for /h would make /h/ro writable.
  EXPECT_LT(write_list, ro_line);
  EXPECT_LT(fish_write, startup);  // the startup denial comes later, so it wins
  // No data folder that could be made canonical: no piece 9.
  EXPECT_EQ(text.find("(allow file-read* file-write* (subpath"), std::string::npos);
}

TEST(Profile, PathTextsAreQuotedAndAQuotedHomeFallsBackToASubpath) {
  // Backslash and double quote each get a backslash in front, and the result carries its own
  // quotes, so `/a\b"c` becomes `"/a\\b\"c"`.
  EXPECT_EQ(ot::sandbox::sbpl_string("/a\\b\"c"), "\"/a\\\\b\\\"c\"");
  // A byte that isn't valid UTF-8 is replaced by U+FFFD, three bytes long, and so the profile
  // stays valid text.
  EXPECT_EQ(ot::sandbox::sbpl_string(std::string("/x\xff")), "\"/x\xef\xbf\xbd\"");
  // The pattern is anchored at the start but not at the end, which is what lets it match longer
  // names such as .zcompdump with a suffix. Each regex metacharacter gets one backslash; slashes
  // and letters pass unchanged.
  EXPECT_EQ(ot::sandbox::prefix_pattern("/a.b/c+d(1)[2]{3}^$|?*\\"),
            "^/a\\.b/c\\+d\\(1\\)\\[2\\]\\{3\\}\\^\\$\\|\\?\\*\\\\");
  // A control character yields no pattern at all instead of an escaped one, and callers must
  // handle the empty result.
  EXPECT_EQ(ot::sandbox::prefix_pattern("/a\tb"), std::nullopt);
  // U+0085 is a control character too, but takes two bytes in UTF-8, so a test of single bytes
  // below 0x20 would miss it.
  EXPECT_EQ(ot::sandbox::prefix_pattern("/a\u0085b"), std::nullopt);

  ProfileInputs in;
  // A double quote in the home can't go into a regex here, but it can be escaped in a quoted
  // string.
  in.home = "/Users/q\"x";
  in.scratch = "/d/s";
  const std::string text = build_profile(in);
  // The fallback names .zcompdump as a plain subpath. The two closing brackets and the newline
  // show that it still ends the startup denial, where the regex would have been.
  EXPECT_NE(text.find(" (subpath \"/Users/q\\\"x/.zcompdump\"))\n"), std::string::npos);
  EXPECT_NE(text.find("(subpath \"/Users/q\\\"x/.ssh\")"), std::string::npos);
  // The tty patterns begin with `^/dev`, so this finds only a regex built from the home.
  EXPECT_EQ(text.find("regex #\"^/Users"), std::string::npos);
}

TEST(Profile, HomeModeFromTheSpec) {
  // The rows pin an order of precedence: a home text decides whenever there is one, then
  // whole_home, and hide_rest counts only if both are absent.
  struct Case {
    std::optional<std::string> home;
    std::optional<bool> whole_home;
    bool hide_rest;
    HomeMode mode;
  };
  // With no home text, whole_home true gives Write even beside hide_rest, and false gives Pick. A
  // text beats both flags, so "pick" with whole_home true stays Pick. An empty or unknown text
  // still counts as given and falls to Read, the case of the letters included: "WRITE" is Read,
  // not Write.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, HomeMode::Read},
      {std::nullopt, std::nullopt, true, HomeMode::Pick},
      {std::nullopt, false, false, HomeMode::Pick},
      {std::nullopt, true, true, HomeMode::Write},
      {"pick", true, false, HomeMode::Pick},
      {"write", false, false, HomeMode::Write},
      {"read", true, true, HomeMode::Read},
      {"", std::nullopt, true, HomeMode::Read},
      {"WRITE", std::nullopt, false, HomeMode::Read},
  };
  for (const Case& c : cases) {
    ot::sandbox::SandboxSpec spec{.kind = "light"};
    spec.home = c.home;
    spec.whole_home = c.whole_home;
    spec.hide_rest = c.hide_rest;
    EXPECT_EQ(ot::sandbox::home_mode(spec), c.mode) << c.home.value_or("(none)");
  }
}

}  // namespace
