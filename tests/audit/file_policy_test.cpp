// Sensitive paths and the file-read policy, with the home and data folders as inputs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "audit/file_policy.hpp"

namespace ot::audit {
namespace {

// Tables of plain strings go through three functions: one names why a path is sensitive, one tests
// whether a path lies at or below a folder of the home, and one decides whether a file event is
// kept. Home and data folder are arguments, so the paths need not exist on the machine. Near
// misses such as ".sshx" sit next to the matches to pin where a name has to end.
struct ReasonCase {
  const char* path;
  const char* home;
  const char* data;
  // No value means the path is not sensitive.
  std::optional<std::string> reason;
};

TEST(FilePolicy, SensitiveReasons) {
  // Both folders end in a slash on purpose: the expected results show it is ignored, since the
  // data folder without its slash still counts as "Ombrel data".
  const char* home = "/Users/me/";
  const char* data = "/Users/me/.local/share/ot/";
  const ReasonCase cases[] = {
      {"/Users/me/.ssh/id_ed25519", home, data, "secret"},
      {"/Users/me/.ssh", home, data, "secret"},
      {"/Users/me/.sshx", home, data, std::nullopt},
      {"/Users/me/.zshrc", home, data, "startup file"},
      {"/Users/me/.zshrc.bak", home, data, std::nullopt},
      {"/Users/me/.config/git/credentials", home, data, "secret"},
      {"/Users/me/.config/git/config", home, data, "startup file"},
      {"/Users/me/.claude/.credentials.json", home, data, "secret"},
      {"/Users/me/Library/Application Support/1Password/x", home, data, "secret"},
      // Where a Linux desktop keeps the same kinds of secret.
      {"/Users/me/.mozilla/firefox/p.default/cookies.sqlite", home, data, "secret"},
      {"/Users/me/.local/share/keyrings/login.keyring", home, data, "secret"},
      {"/Users/me/.config/1Password/x", home, data, "secret"},
      {"/Users/me/.config/chromiumx", home, data, std::nullopt},
      {"/Users/me/project/.env.local", home, data, "secret"},
      {"/Users/me/project/.ENV", home, data, "secret"},
      {"/Users/me/project/.envrc", home, data, std::nullopt},
      {"/tmp/Server.PEM", home, data, "secret"},
      {"/tmp/id_rsa.pub", home, data, "secret"},
      {"cert.p12", home, data, "secret"},
      {"/etc/sudoers.d/me", home, data, "system config"},
      {"/private/etc/hosts", home, data, "system config"},
      {"/etc/hostsx", home, data, std::nullopt},
      {"/Library/LaunchDaemons/x.plist", home, data, "startup file"},
      {"/Users/me/.local/share/ot/tls.key", home, data, "Ombrel data"},
      {"/Users/me/.local/share/ot", home, data, "Ombrel data"},
      {"/Users/me/.local/share/otx", home, data, std::nullopt},
      // The home lists come before the data folder.
      {"/d/.ssh/k", "/d", "/d", "secret"},
      // Without a home no home test runs; the others still do.
      {"/Users/me/.zshrc", "", "", std::nullopt},
      {"/Users/me/.ssh/id_rsa", "", "", "secret"},
      {"/x", "", "/", std::nullopt},
      // Byte for byte, case-sensitive.
      {"/Users/me/.SSH/k", home, data, std::nullopt},
  };
  for (const auto& c : cases) {
    // A failed row does not stop the loop, so the message carries all three inputs to tell which
    // row it was.
    EXPECT_EQ(sensitive_reason(c.path, c.home, c.data), c.reason)
        << c.path << " home=" << c.home << " data=" << c.data;
  }
}

// Repeated slashes after the home are dropped, the folder itself counts as under home, and a
// longer name on either side ("/h2", ".awsx") does not match.
TEST(FilePolicy, PathUnderHome) {
  EXPECT_TRUE(path_under_home("/h/.aws/credentials", "/h//", ".aws"));
  EXPECT_TRUE(path_under_home("/h/.aws", "/h", ".aws"));
  EXPECT_FALSE(path_under_home("/h/.awsx", "/h", ".aws"));
  EXPECT_FALSE(path_under_home("/h2/.aws", "/h", ".aws"));
}

// The policy is consulted for "read" alone. A write under "none" and a rename under an empty
// policy are both kept, while an unknown policy does not let an ordinary read through.
TEST(FilePolicy, ReadsFollowThePolicyAndChangesAreAlwaysKept) {
  struct Case {
    const char* policy;
    const char* kind;
    bool sensitive;
    bool kept;
  } cases[] = {
      {"none", "read", true, false},     {"none", "write", true, true},
      {"sensitive", "read", true, true}, {"sensitive", "read", false, false},
      {"all", "read", false, true},      {"bogus", "read", false, false},
      {"", "rename", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_event_kept(c.policy, c.kind, c.sensitive), c.kept) << c.policy << c.kind;
  }
}

}  // namespace
}  // namespace ot::audit
