// What pty_spawn reads of a walled session: the sandbox and VM specs as the page hands them in,
// and the command-log token a VM pane keeps across its terminals.
#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox/sandbox_spec.hpp"
#include "support/test_support.hpp"
#include "terminals/pty_spawn.hpp"
#include "vm/vm_spec.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(SandboxSpec, ObjectAndPositionalFormsWithTheirRefusals) {
  // The kind alone makes a spec. Absent switches don't all fall the same way: network and secret
  // protection start on, home and keychain start off.
  const auto only_kind = ot::sandbox::read_sandbox_spec(json{{"kind", "light"}});
  ASSERT_TRUE(only_kind);
  EXPECT_EQ(only_kind->id, "");
  EXPECT_FALSE(only_kind->home);
  EXPECT_TRUE(only_kind->network);
  EXPECT_TRUE(only_kind->protect_secrets);
  EXPECT_FALSE(only_kind->keychain);

  // The array form takes fields by position and may stop early: seven of the nine are enough here.
  // Shares may mix both forms too, so the pair with true gets rw and the object with only a path
  // doesn't.
  const auto positional = ot::sandbox::read_sandbox_spec(
      json::parse(R"(["light", "box", null, true, false, [["/a", true], {"path": "/b"}], false])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->id, "box");
  EXPECT_EQ(positional->whole_home, true);
  ASSERT_EQ(positional->shares.size(), 2u);
  EXPECT_TRUE(positional->shares[0].rw);
  EXPECT_FALSE(positional->shares[1].rw);
  EXPECT_FALSE(positional->network);

  // For hideRest an explicit null isn't the same as leaving it out: the first spec above lacks it
  // and is read, while null is refused.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"id": "x"})", "missing field `kind`"},
      {R"({"kind": "light", "hideRest": null})", "invalid type: null, expected a boolean"},
      {R"({"kind": "light", "shares": [{"rw": true}]})", "missing field `path`"},
      {R"({"kind": 3})", "invalid type: integer `3`, expected a string"},
      {R"([])", "invalid length 0, expected struct SandboxSpec with 9 elements"},
      {R"("light")", "invalid type: string \"light\", expected struct SandboxSpec"},
  };
  for (const auto& [text, reason] : refused) {
    // Fails on a different reason and also when the spec is read after all.
    EXPECT_EQ(ot::sandbox::read_sandbox_spec(json::parse(text)),
              std::unexpected(std::string(reason)))
        << text;
  }
}

TEST(VmSpec, DefaultsRefusalsAndTheIdRule) {
  const auto spec = ot::vm::read_vm_spec_value(json{{"id", "abcd-1234"}, {"kind", "vm"}});
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->cpus, 4u);
  EXPECT_EQ(spec->memory_gb, 4u);
  EXPECT_TRUE(spec->network);
  EXPECT_TRUE(spec->shares.empty());
  // No value is converted to fit: 2.5 isn't rounded to a whole count, and 1 isn't taken as true.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"cpus": 2})", "missing field `id`"},
      {R"({"id": "abcd-1234", "cpus": 2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"id": "abcd-1234", "shares": [{"path": "/a", "rw": 1}]})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& [text, reason] : refused) {
    EXPECT_EQ(ot::vm::read_vm_spec_value(json::parse(text)), std::unexpected(std::string(reason)))
        << text;
  }
  // One reason each: seven characters, an underscore, a slash, and 41 characters.
  for (const char* bad :
       {"abc-123", "abcd_1234", "abcd/1234", "a234567890123456789012345678901234567890x"}) {
    EXPECT_FALSE(ot::vm::valid_vm_id(bad)) << bad;
  }
  EXPECT_EQ(ot::vm::valid_vm_id("ABCD-1234"), "ABCD-1234");
}

TEST(VmPane, KeyFilterAndTheTokenKeptPerVmAndKey) {
  EXPECT_EQ(ot::terminals::vm_pane_key(std::nullopt), "main");
  // The space, the slash and the non-ASCII letter are dropped, not replaced, which leaves "pane1".
  EXPECT_EQ(ot::terminals::vm_pane_key("pane 1/\u03b1"), "pane1");
  EXPECT_EQ(ot::terminals::vm_pane_key(std::string(100, 'k')), std::string(64, 'k'));

  ot::test::TempDir root;
  const fs::path file = root / "vm-tokens/vm-12345678-main.token";
  const std::string fresh = "0123456789abcdef0123456789abcdef";
  // With no file yet, the fresh token is stored and answered; the folder and file are made for the
  // owner alone.
  EXPECT_EQ(ot::terminals::vm_pane_token(root.path(), "vm-12345678", "main", fresh), fresh);
  EXPECT_EQ(ot::test::read_file(file), fresh);
  EXPECT_EQ(ot::test::file_mode(root / "vm-tokens"), 0700u);
  EXPECT_EQ(ot::test::file_mode(file), 0600u);

  // A usable stored token wins over the fresh one. Upper-case hex digits and a trailing newline
  // are accepted, and the newline isn't part of the answer.
  const std::string kept = "0123456789ABCDEF0123456789abcdef";
  ot::test::write_file(file, kept + "\n");
  EXPECT_EQ(ot::terminals::vm_pane_token(root.path(), "vm-12345678", "main", fresh), kept);
  // These have 31 characters, 33 characters, and 32 with a "g" that is no hex digit. Each is
  // replaced on disk as well, so the next call finds a usable token.
  for (const std::string& unusable : {kept.substr(1), kept + "0", kept.substr(1) + "g"}) {
    ot::test::write_file(file, unusable);
    EXPECT_EQ(ot::terminals::vm_pane_token(root.path(), "vm-12345678", "main", fresh), fresh);
    EXPECT_EQ(ot::test::read_file(file), fresh);
  }
}

}  // namespace
