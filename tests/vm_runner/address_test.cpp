// The guest address: lease file and ARP table readings on fixtures, the MAC form, the poll's
// back-off.
#include "address.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ot::vmrunner {
namespace {

// Each part between colons becomes lower-case hex without leading zeros, so 00 turns into 0 and 0A
// into a; a MAC from the config can then be compared as text with what arp prints.
TEST(GuestAddress, NormalisesMacToTheArpForm) {
  EXPECT_EQ(normalise_mac("52:54:00:0A:0B:0C"), "52:54:0:a:b:c");
  // Bad input doesn't fail: the empty part is dropped, and zz, which isn't hex, reads as 0.
  EXPECT_EQ(normalise_mac("52::54:zz"), "52:54:0");
  EXPECT_EQ(normalise_mac(""), "");
}

TEST(GuestAddress, ReadsTheNewestLeaseOfTheHost) {
  const char* two =
      "{\n\tname=ovm-a\n\tip_address=192.168.64.3\n\tlease=0x10\n}\n"
      "{\n\tname=ovm-a\n\tip_address=192.168.64.4\n\tlease=0x20\n}\n"
      "{\n\tname=ovm-b\n\tip_address=192.168.64.9\n\tlease=0x99\n}\n";
  // The host's block with the highest lease number wins, read as hex: 0x20 beats 0x10. The 0x99
  // block belongs to another name and doesn't count.
  EXPECT_EQ(lease_from_text(two, "ovm-a"), "192.168.64.4");
  EXPECT_EQ(lease_from_text(two, "ovm-b"), "192.168.64.9");
  EXPECT_EQ(lease_from_text(two, "ovm-c"), std::nullopt);

  const char* equal =
      "{\nname=ovm-a\nip_address=1.1.1.1\nlease=0x5\n}\n"
      "{\nname=ovm-a\nip_address=2.2.2.2\nlease=0x5\n}\n";
  // On a tie the first block stays; a later one must be strictly higher to replace it.
  EXPECT_EQ(lease_from_text(equal, "ovm-a"), "1.1.1.1");

  // No address line before the lease line: that block is passed over; a later one counts.
  const char* missing =
      "{\nname=ovm-a\nlease=0x50\nip_address=3.3.3.3\n}\n"
      "{\nname=ovm-a\nip_address=4.4.4.4\nlease=0x1\n}\n";
  // The passed-over block has the higher lease, 0x50 against 0x1, so this would fail if it were
  // still counted.
  EXPECT_EQ(lease_from_text(missing, "ovm-a"), "4.4.4.4");
  EXPECT_EQ(lease_from_text("{\nname=ovm-a\nip_address=5.5.5.5\nlease=0xzz\n}\n", "ovm-a"),
            std::nullopt);
}

TEST(GuestAddress, FindsTheMacInArpOutput) {
  const char* output =
      "? (192.168.64.7) at 52:54:0:a:b:cd on bridge100 ifscope [bridge]\n"
      "? no brackets at 52:54:0:a:b:c on bridge100\n"
      "? (192.168.64.8) at 52:54:0:a:b:c on bridge100 ifscope [bridge]\n";
  // The first line's MAC ends in b:cd, so a plain prefix search for b:c would wrongly answer
  // 192.168.64.7. The second has the right MAC but no bracketed address, and the search goes on
  // past it.
  EXPECT_EQ(arp_match(output, "52:54:0:a:b:c"), "192.168.64.8");
  EXPECT_EQ(arp_match(output, "52:54:0:a:b:e"), std::nullopt);
}

TEST(GuestAddress, LeaseFileFirstThenArpProgram) {
  test::TempDir dir;
  auto record = lease_record("ovm-a", "192.168.64.15", "52:54:00:0A:0B:0C", 0x100);
  ASSERT_TRUE(write_lease_file(dir / "leases", record));
  test::write_file(dir / "arp", "#!/bin/sh\necho '? (192.168.64.99) at 52:54:0:a:b:c on x'\n");
  std::filesystem::permissions(dir / "arp", std::filesystem::perms::owner_all);
  AddressSources sources{dir / "leases", dir / "arp"};

  EXPECT_EQ(lease_ip(std::string("ovm-a"), "52:54:00:0A:0B:0C", sources), "192.168.64.15");
  // Without a host name only the ARP table counts.
  EXPECT_EQ(lease_ip(std::nullopt, "52:54:00:0A:0B:0C", sources), "192.168.64.99");
  EXPECT_EQ(lease_ip(std::string("ovm-b"), "52:54:00:0A:0B:0C", sources), "192.168.64.99");
  EXPECT_EQ(lease_ip(std::string("ovm-b"), "not a mac", sources), std::nullopt);
  // Neither path exists: an unreadable lease file and a program that can't be run both end as no
  // address.
  AddressSources nothing{dir / "none", dir / "no-arp"};
  EXPECT_EQ(lease_ip(std::string("ovm-a"), "52:54:00:0A:0B:0C", nothing), std::nullopt);
}

TEST(GuestAddress, PollBacksOffToThreeSeconds) {
  std::vector<double> waits;
  std::chrono::duration<double> delay(0.5);
  for (int i = 0; i < 7; ++i) {
    waits.push_back(delay.count());
    delay = next_poll_delay(delay);
  }
  // Each wait is 1.5 times the one before, up to 3 seconds: 2.53125 would give 3.796875 and is cut
  // to 3.0. The uncapped values are exact in binary, so comparing doubles with == holds here.
  EXPECT_EQ(waits, (std::vector<double>{0.5, 0.75, 1.125, 1.6875, 2.53125, 3.0, 3.0}));
}

}  // namespace
}  // namespace ot::vmrunner
