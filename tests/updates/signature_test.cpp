// minisign signatures made by the minisign tool itself: a good one, a flipped byte, another
// key, another version, an altered trusted comment and the legacy kind.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "update_fixture.hpp"
#include "updates/minisign.hpp"

namespace {

using ot::updates::verify_minisign;

// Runs the minisign tool to make two key pairs and sign one small package in a temporary folder,
// then gives the resulting texts to verify_minisign and checks the verdict and a piece of the
// error. The two helpers share that folder: key must have run for a name before sign uses it, and
// each sign overwrites the same signature file, so its text is returned and kept in memory. The
// cases vary the package, key and signature first, then the trusted comment, and last edit a
// signed comment by hand.
TEST(Signature, OnlyTheTrustedKeysPrehashedSignatureOfThatVersionPasses) {
  ot::test::TempDir dir;
  const auto d = dir.path();
  auto key = [&](const std::string& name) {
    // -W makes the secret key without a password, so signing never stops to ask for one.
    EXPECT_EQ(ot::test::run_quiet("minisign -G -W -p '" + (d / (name + ".pub")).string() +
                                  "' -s '" + (d / (name + ".key")).string() + "'"),
              0);
    return ot::test::read_file(d / (name + ".pub"));
  };
  const std::string trusted = key("trusted");
  const std::string other = key("other");
  const std::string package = "package bytes";
  ot::test::write_file(d / "pkg", package);
  auto sign = [&](const std::string& with, const std::string& comment, const std::string& extra) {
    // -t sets the trusted comment, and extra takes a further option, such as -l for the legacy
    // kind.
    EXPECT_EQ(ot::test::run_quiet("minisign -S " + extra + " -s '" +
                                  (d / (with + ".key")).string() + "' -m '" + (d / "pkg").string() +
                                  "' -x '" + (d / "sig").string() + "' -t '" + comment + "'"),
              0);
    return ot::test::read_file(d / "sig");
  };

  const std::string good = sign("trusted", "version:0.1.6", "");
  EXPECT_TRUE(verify_minisign(package, good, trusted, "0.1.6"));
  // The key's own line alone is enough.
  EXPECT_TRUE(verify_minisign(package, good, trusted.substr(trusted.find('\n') + 1), "0.1.6"));

  std::string flipped = package;
  // Turns 'p' (0x70) into 'q' (0x71) and keeps the length, so only the content differs from what
  // was signed.
  flipped[0] ^= 1;
  struct Case {
    const char* why;
    // Filled in while the array is built, in order, so each signature is read back before the next
    // sign call overwrites its file.
    std::expected<void, std::string> result;
    const char* error;
  } cases[] = {
      {"flipped byte", verify_minisign(flipped, good, trusted, "0.1.6"), "doesn't match"},
      {"other key", verify_minisign(package, sign("other", "version:0.1.6", ""), trusted, "0.1.6"),
       "another key"},
      {"other version",
       verify_minisign(package, sign("trusted", "version:0.1.7", ""), trusted, "0.1.6"),
       "another version"},
      {"legacy", verify_minisign(package, sign("trusted", "version:0.1.6", "-l"), trusted, "0.1.6"),
       "prehashed"},
      {"not a signature", verify_minisign(package, "junk", trusted, "0.1.6"), "isn't a minisign"},
      {"bad key", verify_minisign(package, good, "junk", "0.1.6"), "public key"},
      {"key of the other", verify_minisign(package, good, other, "0.1.6"), "another key"},
  };
  for (const auto& c : cases) {
    // Has to stop the test here, since error() may not be read from a result that holds no error.
    ASSERT_FALSE(c.result) << c.why;
    EXPECT_NE(c.result.error().find(c.error), std::string::npos)
        << c.why << ": " << c.result.error();
  }

  // The trusted comment names the version among other fields: exactly one field may name one,
  // and it must be the offered version byte for byte.
  const struct {
    const char* comment;
    bool passes;
  } comments[] = {
      {"version:0.1.6 file:pkg.tar.gz", true},
      {"file:pkg.tar.gz version:0.1.6", true},
      {"timestamp:1765357200\tfile:pkg.tar.gz\tversion:0.1.6", true},
      {"version:0.1.6  hashed", true},
      {"version:0.1.6 x", true},
      {"version:0.1.7 file:pkg.tar.gz", false},
      {"version:0.1.6 version:0.1.7", false},
      {"version:0.1.6 version:0.1.6", false},
      {"version:0.1.6 Version:0.1.7", false},
      {"Version:0.1.6", false},
      {"version:0.1.6x file:pkg.tar.gz", false},
      {"version:v0.1.6", false},
      {"version:", false},
      {"xversion:0.1.6", false},
      {"file:version:0.1.6", false},
      {"timestamp:1765357200 file:pkg.tar.gz", false},
      {"", false},
  };
  for (const auto& c : comments) {
    // Signed afresh with the trusted key each time, so only the version rule can decide.
    auto result = verify_minisign(package, sign("trusted", c.comment, ""), trusted, "0.1.6");
    if (c.passes) {
      EXPECT_TRUE(result) << c.comment << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.comment;
      // A comment that names no version is refused with the same words as one that names the wrong
      // version.
      EXPECT_NE(result.error().find("another version"), std::string::npos)
          << c.comment << ": " << result.error();
    }
  }

  // A trusted comment changed after signing breaks the global signature.
  std::string altered = good;
  // Both texts are 13 characters long, so just the last digit changes. The call below asks for
  // 0.1.7, the version the edited comment now names, so a version mismatch can't be the reason for
  // the refusal.
  altered.replace(altered.find("version:0.1.6"), 13, "version:0.1.7");
  auto result = verify_minisign(package, altered, trusted, "0.1.7");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("altered"), std::string::npos) << result.error();
}

}  // namespace
