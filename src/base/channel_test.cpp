// The channel between threads: order, the bound, and closing.
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace veq {
namespace {

TEST(Channel, BoundedInOrderAndClosingWakesEveryone) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  // Full: a sender waits until a value is taken.
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(3)); });
  EXPECT_EQ(ch.Receive(), 1);
  sender.join();
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.TryReceive(), 3);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  // A receiver waiting on an empty channel is woken by Close; what was sent before still comes.
  std::jthread receiver([&] {
    EXPECT_EQ(ch.Receive(), 4);
    EXPECT_EQ(ch.Receive(), std::nullopt);
  });
  ASSERT_TRUE(ch.Send(4));
  ch.Close();
  receiver.join();
  EXPECT_FALSE(ch.Send(5));

  std::stop_source stop;
  Channel<int> empty;
  std::jthread waiter([&] { EXPECT_EQ(empty.Receive(stop.get_token()), std::nullopt); });
  stop.request_stop();
}

}  // namespace
}  // namespace veq
