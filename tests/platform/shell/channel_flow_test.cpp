// Flow control of page channels without a page: a sender may run only a window's worth of
// bytes ahead of the page's credit, and wakes with an error as soon as the page goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/shell_gtk.hpp"

namespace {

using ot::shell::gtk::ChannelImpl;
using ot::shell::gtk::Outbox;
using namespace std::chrono_literals;

// Flow control counts bytes, so their value doesn't matter here.
std::vector<std::byte> bytes(std::size_t n) {
  return std::vector<std::byte>(n, std::byte{1});
}

TEST(ChannelFlow, SenderWaitsForCreditBeyondTheWindow) {
  // The weak pointer is empty: no page takes the bytes or gives credit, so the only credit is what
  // the test hands out.
  auto outbox = std::make_shared<Outbox>(std::weak_ptr<ot::shell::gtk::ShellWindow>());
  auto ch = outbox->channel(1);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->send(bytes(ChannelImpl::kWindowBytes)));

  // The send blocks, so it needs its own thread; a deferred launch would make wait_for answer
  // deferred instead of timeout.
  auto blocked = std::async(std::launch::async, [&] { return ch->send(bytes(10)).has_value(); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);

  // With a full window W in flight, 5 bytes of credit leave W - 5, and 10 more would make W + 5,
  // still over. The credit of 100 then leaves ample room.
  outbox->credit(1, 5);  // not enough room for 10 bytes yet
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  outbox->credit(1, 100);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
}

TEST(ChannelFlow, MessageLargerThanTheWindowPassesWhenNothingIsInFlight) {
  auto outbox = std::make_shared<Outbox>(std::weak_ptr<ot::shell::gtk::ShellWindow>());
  auto ch = outbox->channel(7);
  // Three windows' worth could never fit under the limit, so waiting for room would last forever;
  // an idle channel must let it through without any credit.
  auto big = std::async(std::launch::async,
                        [&] { return ch->send(bytes(3 * ChannelImpl::kWindowBytes)).has_value(); });
  ASSERT_EQ(big.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(big.get());
}

TEST(ChannelFlow, ClosingThePageWakesABlockedSenderWithAnError) {
  auto outbox = std::make_shared<Outbox>(std::weak_ptr<ot::shell::gtk::ShellWindow>());
  auto ch = outbox->channel(2);
  ASSERT_TRUE(ch->send(bytes(ChannelImpl::kWindowBytes)));
  // Keeps the whole result, not just has_value, because the error text is checked below.
  auto blocked = std::async(std::launch::async, [&] { return ch->send(bytes(1)); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);

  outbox->close();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto result = blocked.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the channel's page is gone");
  EXPECT_TRUE(ch->closed());
  EXPECT_FALSE(ch->send_json(1));
  EXPECT_EQ(outbox->channel(3), nullptr);  // a closed page makes no new channels
}

TEST(ChannelFlow, OneIdIsOneChannelWhileItLives) {
  auto outbox = std::make_shared<Outbox>(std::weak_ptr<ot::shell::gtk::ShellWindow>());
  // Holding a keeps the channel alive, which is what makes the second lookup of id 4 return the
  // same one.
  auto a = outbox->channel(4);
  EXPECT_EQ(outbox->channel(4), a);
  EXPECT_NE(outbox->channel(5), a);
}

}  // namespace

TEST(ChannelFlow, OnlyAFlowingStreamWaitsForMoreOfItself) {
  struct Case {
    std::size_t last_bytes;
    std::int64_t since_us;
    bool waits;
  };
  // The rows sit on both limits: 4096 bytes wait and 4095 don't; 2999 us wait and 3000 don't. Both
  // conditions must hold, so 65536 bytes a second ago don't wait.
  const Case cases[] = {
      {65536, 0, true}, {4096, 2999, true}, {4096, 3000, false},
      {4095, 0, false}, {0, 0, false},      {65536, 1000000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ot::shell::gtk::output_waits(c.last_bytes, c.since_us), c.waits)
        << c.last_bytes << " bytes, " << c.since_us << " us ago";
  }
}
