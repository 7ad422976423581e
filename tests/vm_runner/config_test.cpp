// config.json decoding with exact types, the CPU and memory clamps, and the files build_config
// keeps in the VM folder.
#include "config.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ot::vmrunner {
namespace {

// Holds just the required keys, so the tests can check that seed, control, relay and hostname stay
// unset. The disk is a relative name, which build_config resolves against the VM folder.
const char* kValid =
    R"({"cpus":4,"memoryGB":2,"mac":"52:54:00:0a:0b:0c","disk":"disk.img","shares":[],)"
    R"("network":true})";

TEST(RunnerConfig, DecodesEveryKeyAndIgnoresUnknownOnes) {
  auto config = decode_config(
      R"({"cpus":2,"memoryGB":16,"mac":"m","disk":"d","seed":"s","network":false,"extra":1,)"
      R"("shares":[{"path":"/a b","tag":"share0","readOnly":true}],"control":"/c","relay":"/r",)"
      R"("hostname":"ovm-x"})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->cpus, 2);
  EXPECT_EQ(config->memoryGB, 16);
  EXPECT_EQ(config->seed, "s");
  ASSERT_EQ(config->shares.size(), 1u);
  EXPECT_EQ(config->shares[0].path, "/a b");
  EXPECT_TRUE(config->shares[0].readOnly);
  EXPECT_EQ(config->control, "/c");
  EXPECT_EQ(config->relay, "/r");
  EXPECT_EQ(config->hostname, "ovm-x");
  EXPECT_FALSE(config->network);

  auto minimal = decode_config(kValid);
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->seed);
  EXPECT_FALSE(minimal->control);
  EXPECT_FALSE(minimal->relay);
  EXPECT_FALSE(minimal->hostname);
  // Written back under the same keys, it reads the same.
  auto again = decode_config(config_json(*config).dump());
  ASSERT_TRUE(again);
  // Compares the two written forms, not the input text: the unknown key "extra" is already lost in
  // the first decode.
  EXPECT_EQ(config_json(*again), config_json(*config));
}

// Each text has one fault, and the error must contain the word beside it, so that whoever wrote
// the file can tell which key to mend.
TEST(RunnerConfig, RefusesMissingNullAndMistypedKeys) {
  struct Case {
    const char* text;
    const char* names;
  };
  // A null counts as a wrong type, not as a missing optional. 4.0 is refused for an integer
  // although its value is whole, and 1 is refused for a boolean. 9223372036854775808 is 2^63, one
  // more than a signed 64-bit integer holds, and must be refused, not wrapped to a negative. An
  // optional key such as relay may be absent, but is type-checked when present. A fault inside a
  // share names the inner key.
  const Case cases[] = {
      {R"({"cpus":4,"memoryGB":2,"mac":"m","disk":"d","network":true})", "shares"},
      {R"({"cpus":null,"memoryGB":2,"mac":"m","disk":"d","shares":[],"network":true})", "cpus"},
      {R"({"cpus":4.0,"memoryGB":2,"mac":"m","disk":"d","shares":[],"network":true})", "cpus"},
      {R"({"cpus":"4","memoryGB":2,"mac":"m","disk":"d","shares":[],"network":true})", "cpus"},
      {R"({"cpus":4,"memoryGB":9223372036854775808,"mac":"m","disk":"d","shares":[],)"
       R"("network":true})",
       "memoryGB"},
      {R"({"cpus":4,"memoryGB":2,"mac":"m","disk":"d","shares":[],"network":1})", "network"},
      {R"({"cpus":4,"memoryGB":2,"mac":"m","disk":"d","shares":[],"network":true,"relay":5})",
       "relay"},
      {R"({"cpus":4,"memoryGB":2,"mac":"m","disk":"d","shares":[{"path":"/a","tag":"t"}],)"
       R"("network":true})",
       "readOnly"},
      {R"({"cpus":4,)", "parse"},
      {R"([1,2])", "object"},
  };
  for (const auto& c : cases) {
    auto config = decode_config(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_NE(config.error().find(c.names), std::string::npos) << config.error();
  }
}

// The second argument of clamp_cpus is the upper bound: 64 asked with 8 allowed gives 8, and zero
// or less gives 1. Memory is counted in GiB, with 1 GiB as the least.
TEST(RunnerConfig, ClampsCpusAndMemory) {
  EXPECT_EQ(clamp_cpus(0, 8), 1u);
  EXPECT_EQ(clamp_cpus(-3, 8), 1u);
  EXPECT_EQ(clamp_cpus(1, 8), 1u);
  EXPECT_EQ(clamp_cpus(64, 8), 8u);
  // 16 times 2^30. A size too large for 64 bits of bytes stops at the largest whole GiB that fits,
  // as the last check shows.
  EXPECT_EQ(memory_bytes(16), 17179869184ull);
  EXPECT_EQ(memory_bytes(0), 1ull << 30);
  EXPECT_EQ(memory_bytes(-5), 1ull << 30);
  // No overflow into a small number.
  EXPECT_EQ(memory_bytes(std::numeric_limits<std::int64_t>::max()),
            (std::numeric_limits<std::uint64_t>::max() >> 30) << 30);
}

// Builds three times in one folder, changing a file in between, to show what survives a restart: a
// valid machine ID and existing EFI variables do, the console log's old text doesn't.
TEST(RunnerConfig, KeepsMachineIdAndEfiVarsAndEmptiesTheConsole) {
  ::setenv("OT_VM_MACHINE", "namespace", 1);
  test::TempDir dir;
  auto config = decode_config(kValid);
  ASSERT_TRUE(config);
  test::write_file(dir / "console.log", "old run\n");

  auto first = build_config(*config, dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(platform::valid_machine_id(first->machine_id));
  // The file holds the ID byte for byte, with no newline added.
  EXPECT_EQ(test::read_file(dir / "machine-id"), first->machine_id);
  EXPECT_TRUE(std::filesystem::exists(dir / "efi.vars"));
  EXPECT_EQ(test::read_file(dir / "console.log"), "");
  EXPECT_EQ(first->disk, dir / "disk.img");
  EXPECT_EQ(first->memory_bytes, 2ull << 30);

  // The marker text would be lost if the second build made the file anew instead of leaving it
  // alone.
  test::write_file(dir / "efi.vars", "kept");
  auto second = build_config(*config, dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->machine_id, first->machine_id);
  EXPECT_EQ(test::read_file(dir / "efi.vars"), "kept");

  // An ID that doesn't validate is replaced, not reported as an error. The new one must also be
  // written back, or the guest would see a different machine on each start.
  test::write_file(dir / "machine-id", "\x01\x02garbage");
  auto third = build_config(*config, dir.path());
  ASSERT_TRUE(third);
  EXPECT_NE(third->machine_id, first->machine_id);
  EXPECT_EQ(test::read_file(dir / "machine-id"), third->machine_id);
}

}  // namespace
}  // namespace ot::vmrunner
