#include "src/platform/channel.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// A channel made from an earlier receiver: only a spent one (its sender
// closed with its message, and the message taken) is used again; a stale
// message or a live sender never reaches the new ends.
TEST(Channel, ANewChannelFromASpentReceiver) {
  enum class Before { SentLastAndTaken, SentLastNotTaken, SenderOpen, SenderClosedEmpty };
  for (const Before before :
       {Before::SentLastAndTaken, Before::SentLastNotTaken, Before::SenderOpen, Before::SenderClosedEmpty}) {
    SCOPED_TRACE(static_cast<int>(before));
    auto [old_sender, old_receiver] = make_channel<int>();
    if (before == Before::SentLastAndTaken || before == Before::SentLastNotTaken) {
      EXPECT_FALSE(old_sender.send_last(1));
    }
    if (before == Before::SentLastAndTaken) {
      EXPECT_EQ(old_receiver.receive(), 1);
    }
    if (before == Before::SenderClosedEmpty) old_sender.close();
    auto [sender, receiver] = make_channel(std::move(old_receiver));
    EXPECT_FALSE(old_sender.receiver_open());  // closed, or its receiver gone
    EXPECT_TRUE(sender.receiver_open());
    std::thread producer([&] {
      EXPECT_FALSE(sender.send_last(2));
      EXPECT_FALSE(sender.receiver_open());  // closed with the delivery
    });
    std::vector<int> received;
    while (auto message = receiver.receive()) received.push_back(*message);
    producer.join();
    EXPECT_EQ(received, std::vector<int>{2});
  }
  auto [to_closed, closed] = make_channel<int>();
  closed.close();
  EXPECT_EQ(to_closed.send_last(3), 3);
}

}  // namespace
}  // namespace corvanta::platform
