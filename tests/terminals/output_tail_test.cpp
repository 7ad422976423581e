/*
 * Checks that the tail keeps the newest bytes while its offsets still count from the stream's
 * first byte, by comparing each copy with the same slice of a generated stream.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminals/output_tail.hpp"

namespace {

using ot::terminals::OutputTail;

// The values repeat only every 251 positions, so a copy shifted by the ring's 524,288 bytes, not a
// multiple of 251, wouldn't match.
std::string pattern(std::size_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 131 % 251);
  return s;
}

void append(OutputTail& tail, const std::string& bytes) {
  tail.append(std::as_bytes(std::span(bytes)));
}

// Chunkings of the same 600,000-byte stream: every one keeps the same newest 524,288 bytes,
// whether the ring is growing, wrapping, or swallows a chunk larger than itself.
TEST(OutputTail, KeepsTheNewestBytesAndCountsThemAllWhateverTheChunking) {
  constexpr std::size_t kTotal = 600000;
  const std::string stream = pattern(0, kTotal);
  // 7919 doesn't divide the capacity, so the wrap falls inside a chunk; 524289 is one byte over
  // it.
  const std::vector<std::size_t> chunkings = {1 << 16, 4096, 7919, 524288, 524289, 600000};
  for (const std::size_t chunk : chunkings) {
    OutputTail tail;
    for (std::size_t at = 0; at < kTotal; at += chunk) {
      append(tail, stream.substr(at, std::min(chunk, kTotal - at)));
    }
    const auto copy = tail.copy_since(0);
    EXPECT_EQ(copy.total, kTotal) << chunk;
    EXPECT_EQ(copy.start, kTotal - OutputTail::kCapacity) << chunk;
    EXPECT_EQ(copy.bytes, stream.substr(kTotal - OutputTail::kCapacity)) << chunk;
  }
}

TEST(OutputTail, CopySinceClampsToWhatIsKept) {
  OutputTail tail;
  EXPECT_EQ(tail.copy_since(0).bytes, "");
  const std::string stream = pattern(0, 700000);
  append(tail, stream.substr(0, 300000));
  append(tail, stream.substr(300000));
  const std::uint64_t first_kept = 700000 - OutputTail::kCapacity;
  struct Case {
    std::uint64_t from, start;
  };
  // The first kept offset is 175712, and 0 is raised to it; 900000 drops to the total, 700000,
  // where substr gives an empty string instead of throwing.
  for (const Case c : {Case{0, first_kept}, Case{first_kept + 10, first_kept + 10},
                       Case{699999, 699999}, Case{700000, 700000}, Case{900000, 700000}}) {
    const auto copy = tail.copy_since(c.from);
    EXPECT_EQ(copy.start, c.start) << c.from;
    EXPECT_EQ(copy.bytes, stream.substr(c.start)) << c.from;
  }
}

}  // namespace
