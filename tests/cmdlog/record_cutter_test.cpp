// Cutting OSC 7337 records out of output chunks: a record split at every byte offset comes out
// exactly like a whole one, several records keep their order, only BEL ends a record, the
// pending buffer stays bounded and ordinary output leaves nothing behind.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cmdlog/record_cutter.hpp"

namespace {

using ot::cmdlog::cut_records;
using ot::cmdlog::kMaxPending;

struct Cutter {
  std::string pending;
  std::vector<std::string> bodies;
  void feed(std::string_view chunk) {
    cut_records(pending, chunk, [&](std::string_view body) { bodies.emplace_back(body); });
  }
};

const std::string kStream =
    "\x1b[1mhi\x1b[0m\x1b]7337;cmd;tok;ZWNobw==;Lw==\x07out\x1b]133;A\x07"
    "\x1b]7337;end;tok;0\x07tail\x1b]7337";

TEST(RecordCutter, EverySplitPointGivesTheSameRecords) {
  const std::vector<std::string> expected = {"cmd;tok;ZWNobw==;Lw==", "end;tok;0"};
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    Cutter c;
    c.feed(std::string_view(kStream).substr(0, cut));
    c.feed(std::string_view(kStream).substr(cut));
    EXPECT_EQ(c.bodies, expected) << "cut at " << cut;
    // The unfinished marker at the very end waits for the next chunk.
    EXPECT_EQ(c.pending, "\x1b]7337") << "cut at " << cut;
  }
  // Byte by byte, too.
  Cutter c;
  for (char ch : kStream) c.feed(std::string_view(&ch, 1));
  EXPECT_EQ(c.bodies, expected);
}

TEST(RecordCutter, OnlyBelEndsARecord) {
  Cutter c;
  c.feed("\x1b]7337;end;tok;1\x1b\\ more");
  EXPECT_TRUE(c.bodies.empty());
  c.feed(" text\x07");
  ASSERT_EQ(c.bodies.size(), 1u);
  EXPECT_EQ(c.bodies[0], "end;tok;1\x1b\\ more text");
  EXPECT_TRUE(c.pending.empty());
}

TEST(RecordCutter, OrdinaryOutputKeepsNothing) {
  Cutter c;
  c.feed("plain output\n");
  c.feed("\x1b[31mred\x1b[0m ends in a partial marker? no: \x1b]7");
  EXPECT_EQ(c.pending, "\x1b]7");
  c.feed("3x");  // not a marker after all
  EXPECT_TRUE(c.pending.empty());
  EXPECT_TRUE(c.bodies.empty());
}

TEST(RecordCutter, AnUnterminatedRecordIsDroppedPastTheCap) {
  Cutter c;
  c.feed("\x1b]7337;cmd;tok;");
  c.feed(std::string(kMaxPending, 'A'));
  EXPECT_TRUE(c.pending.empty());
  // The dropped record's BEL finally arrives: nothing; the next record is found again.
  c.feed("AAAA\x07\x1b]7337;end;tok;0\x07");
  EXPECT_EQ(c.bodies, std::vector<std::string>{"end;tok;0"});
}

TEST(RecordCutter, StrayStartDoesNotSwallowTheNextRecord) {
  // A program printed the marker and no BEL; the shell's real record follows.
  Cutter c;
  c.feed("\x1b]7337;cmd;forged");
  c.feed("\r\n\x1b]7337;end;tok;2\x07");
  EXPECT_EQ(c.bodies, std::vector<std::string>{"end;tok;2"});
  EXPECT_TRUE(c.pending.empty());
}

}  // namespace
