// Replay mode's line rules and reading, the wait for a first client, standard input through the
// real program, and the fixture's choice of a free fake pid.
#include "audit-helper/replay.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "audit-helper/es_writer.hpp"
#include "audit-helper/fixture.hpp"
#include "audit_helper/helper_process.hpp"
#include "support/test_support.hpp"

namespace ot::audit_helper {
namespace {

using namespace std::chrono_literals;

// Checks replay from a single line up to the whole program. replay_line turns text into a packet
// or flush message, or nothing; run_replay reads a recording on a second thread and sends such
// messages through a queue that the test drains; the program test feeds standard input and reads
// the result from the socket. The last test covers pick_fake_pid with a made-up set of running
// processes. A fixed time, kNow, makes the fallback timestamp predictable.
constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(ReplayLines, PacketFlushAndIgnoredLines) {
  // A valid pkt wins over flush, and a bad one (odd length, or a digit that is not hex) falls back
  // to flush if that key is present with whatever value, null included. A ts that is not an
  // integer or does not fit 64 signed bits is replaced by the current time, while a negative one
  // is kept. Text that is not valid UTF-8 is refused as a whole, even with a flush key.
  struct Case {
    const char* line;
    enum { kNone, kPacket, kFlush } kind;
    std::int64_t ts = 0;
    std::size_t bytes = 0;
  } cases[] = {
      {R"({"pkt":"00aBFf","ts":5})", Case::kPacket, 5, 3},
      {R"({"pkt":"00"})", Case::kPacket, kNow, 1},
      {R"({"pkt":"00","ts":"5"})", Case::kPacket, kNow, 1},
      {R"({"pkt":"00","ts":1.5})", Case::kPacket, kNow, 1},
      {R"({"pkt":"00","ts":-7})", Case::kPacket, -7, 1},
      {R"({"pkt":"00","ts":18446744073709551615})", Case::kPacket, kNow, 1},
      {R"({"pkt":"","ts":1})", Case::kPacket, 1, 0},
      {R"(  {"pkt":"0102","flush":true}  )", Case::kPacket, kNow, 2},
      {R"({"pkt":"0g","flush":true})", Case::kFlush},
      {R"({"pkt":"012","flush":1})", Case::kFlush},
      {R"({"flush":null})", Case::kFlush},
      {R"({"pkt":7})", Case::kNone},
      {R"({"other":1})", Case::kNone},
      {R"([1,2])", Case::kNone},
      {"not json", Case::kNone},
      {"{\"flush\":\"\xff\"}", Case::kNone},
      {R"({"schema_version":1})", Case::kNone},
  };
  for (const auto& c : cases) {
    const auto message = replay_line(c.line, kNow);
    SCOPED_TRACE(c.line);
    switch (c.kind) {
      case Case::kNone:
        EXPECT_FALSE(message);
        break;
      case Case::kFlush:
        ASSERT_TRUE(message);
        EXPECT_TRUE(std::holds_alternative<FlushMessage>(*message));
        break;
      case Case::kPacket:
        ASSERT_TRUE(message);
        ASSERT_TRUE(std::holds_alternative<PacketMessage>(*message));
        EXPECT_EQ(std::get<PacketMessage>(*message).ts, c.ts);
        EXPECT_EQ(std::get<PacketMessage>(*message).bytes.size(), c.bytes);
        break;
    }
  }
  // The longest packet text is taken, one pair more is not.
  const std::string longest(524288, 'a');
  EXPECT_TRUE(replay_line(R"({"pkt":")" + longest + R"("})", kNow));
  EXPECT_FALSE(replay_line(R"({"pkt":")" + longest + R"(aa"})", kNow));
}

TEST(ReplayReader, ReadingWaitsForAFirstClientOrTheLimit) {
  test::TempDir dir;
  const auto recording = dir / "rec.jsonl";
  test::write_file(recording, "{\"flush\":true}\n");
  DaemonState state;
  state.served_uid = 501;
  state.registry = ClientRegistry::create();
  auto [sender, receiver] = make_queue<HubMessage>(16);
  int status = -1;
  const auto started = std::chrono::steady_clock::now();
  // The thread uses state and status by reference, so it must be joined before they go out of
  // scope, and status may be read only after the join. The lambda is mutable because it moves the
  // sender out of its capture.
  std::thread replay([&, s = std::move(sender)]() mutable {
    status = run_replay(state, std::move(s), recording.string(), 0s, 1500ms, [] {});
  });
  // The start time was taken before the thread began, so the 1500 ms limit cannot end earlier than
  // measured here. The first receive stops 300 ms short of it to leave a margin.
  HubMessage message;
  // Nobody connected: nothing is read before the limit.
  EXPECT_EQ(receiver.receive(message, started + 1200ms), Receive::kTimeout);
  EXPECT_EQ(receiver.receive(message, started + 10s), Receive::kValue);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  replay.join();
  EXPECT_EQ(status, 0);
  {
    std::lock_guard lock(state.status_mutex);
    EXPECT_EQ(state.status.pktap.state, "replay");
  }
}

// A read's lines go to the hub as one batch: larger than the hub's queue, they still arrive
// whole and in order, the last one without a line feed too.
TEST(ReplayReader, BatchesLargerThanTheQueueArriveWholeAndInOrder) {
  test::TempDir dir;
  const auto recording = dir / "rec.jsonl";
  std::string text;
  constexpr int kLines = 3000;
  for (int i = 1; i <= kLines; ++i) text += R"({"pkt":"00","ts":)" + std::to_string(i) + "}\n";
  // Removes the final line feed, so the last packet ends at the end of the file.
  text.pop_back();
  test::write_file(recording, text);
  DaemonState state;
  state.served_uid = 501;
  state.registry = ClientRegistry::create();
  // Four places for 3000 messages: the sender has to wait for the receiver again and again, and a
  // message dropped on a full queue would show in the count.
  auto [sender, receiver] = make_queue<HubMessage>(4);
  std::thread replay([&, s = std::move(sender)]() mutable {
    run_replay(state, std::move(s), recording.string(), 0s, 0ms, [] {});
  });
  std::vector<std::int64_t> seen;
  bool flushed = false;
  HubMessage message;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The recording holds no flush line, so the flush that ends this loop is the one replay sends
  // after the last line. The deadline covers the whole loop, not each message.
  while (!flushed && receiver.receive(message, deadline) == Receive::kValue) {
    if (const auto* packet = std::get_if<PacketMessage>(&message)) seen.push_back(packet->ts);
    flushed = std::holds_alternative<FlushMessage>(message);
  }
  // Joined before the first ASSERT, because a fatal failure returns from the test and destroying a
  // thread that is still joinable ends the process.
  replay.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i + 1);
  EXPECT_TRUE(flushed);
}

// Standard input is read until it closes; the program lingers, then ends and removes its socket.
TEST(ReplayReader, StandardInputThroughTheRealProgram) {
  test::TempDir dir;
  const auto sock = dir / "s";
  // The user id given here is the one both processes in the fork event carry.
  test::Program helper(
      {OT_HELPER_BIN, "--uid", "4321", "--sock", sock.string(), "--replay", "-", "--linger", "1"},
      /*pipe_stdin=*/true);
  auto client = test::StreamClient::connect(sock, 10s);
  ASSERT_TRUE(client);
  const EsProcess child{600, 599, 4321, 4321, "/bin/sh", kNow};
  const auto fork = es_event_object(kNow, 11, 1, 1, "fork", {{"child", es_process_object(child)}},
                                    {599, 1, 4321, 4321, "/bin/sh", kNow - 1000});
  // The first line is no event and must leave no trace: the client sees its status line and then
  // the fork.
  helper.write_stdin("not a line\n" + fork.dump() + "\n");
  const auto status = client->next_line();
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\"t\":\"status\""), std::string::npos);
  const auto line = client->next_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"t\":\"fork\""), std::string::npos) << *line;
  // Still reading: standard input is open.
  EXPECT_FALSE(helper.wait_exit(1500ms));
  EXPECT_TRUE(std::filesystem::exists(sock));
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(sock));
}

// A pid is taken only if it and the next number are both free, and the search moves on by two. In
// the long case every even number from 97920 to 98000 runs, which blocks 97919 to 97999; the next
// offset, 8001, wraps to 1 and gives 90001.
TEST(FakePid, FirstCandidateWithAFreeSuccessor) {
  // own pid 1 at time 0: s = 7919, so the candidates are 97919, 97921, then 90000 + 1 ...
  struct Case {
    std::set<std::uint32_t> running;
    std::uint32_t pid;
  } cases[] = {
      {{}, 97919},
      {{97919}, 97921},
      {{97920}, 97921},  // free, but its successor runs
      {{97920, 97922}, 97923},
      {{97920, 97922, 97924, 97926, 97928, 97930, 97932, 97934, 97936, 97938, 97940,
        97942, 97944, 97946, 97948, 97950, 97952, 97954, 97956, 97958, 97960, 97962,
        97964, 97966, 97968, 97970, 97972, 97974, 97976, 97978, 97980, 97982, 97984,
        97986, 97988, 97990, 97992, 97994, 97996, 97998, 98000},
       90001},  // wraps around the 8000 candidates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_fake_pid(1, 0, [&](std::uint32_t p) { return c.running.contains(p); }), c.pid);
  }
  // With everything running the search gives up and returns 98000, one past the highest candidate,
  // 97999.
  EXPECT_EQ(pick_fake_pid(1, 0, [](std::uint32_t) { return true; }), 98000u);
  // The clock's low 32 bits enter the seed.
  const auto free = [](std::uint32_t) { return false; };
  // The low 32 bits of this time are zero, so the result equals that for time 0. In the next check
  // the time 7919 cancels the pid's 7919 by exclusive or, leaving offset 0.
  EXPECT_EQ(pick_fake_pid(1, 0x1'0000'0000LL, free), 97919u);
  EXPECT_EQ(pick_fake_pid(1, 7919, free), 90000u);
}

}  // namespace
}  // namespace ot::audit_helper
