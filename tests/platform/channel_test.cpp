#include "src/platform/channel.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

TEST(Channel, OneMessageAtATimeAndClosedEnds) {
  auto [sender, receiver] = make_channel<std::string>();
  EXPECT_FALSE(sender.send("first"));
  std::atomic<bool> second_sent = false;
  std::thread producer([&] {
    EXPECT_FALSE(sender.send("second"));  // waits until "first" is taken
    second_sent = true;
    sender.close();
  });
  EXPECT_EQ(receiver.receive(), "first");
  EXPECT_EQ(receiver.receive(), "second");
  producer.join();
  EXPECT_TRUE(second_sent);
  EXPECT_EQ(receiver.receive(), std::nullopt);  // sender gone, nothing left

  auto [to_closed, closed] = make_channel<int>();
  closed.close();
  EXPECT_FALSE(to_closed.receiver_open());
  EXPECT_EQ(to_closed.send(7), 7);  // given back at once, never blocks
}

TEST(Channel, ReceiverLeavingWakesAWaitingSender) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_FALSE(sender.send(1));
  std::optional<int> returned;
  std::thread producer([&] { returned = sender.send(2); });
  receiver.close();
  producer.join();
  EXPECT_EQ(returned, 2);
}

}  // namespace
}  // namespace corvanta::platform
