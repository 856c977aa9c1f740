#include "server/broadcast.h"

#include <gtest/gtest.h>

namespace kelm::server {
namespace {

using Poll = Receiver::Poll;

TEST(Broadcast, SendWithoutReceiverFails) {
  Sender tx(4);
  EXPECT_FALSE(tx.send("lost"));
  Receiver rx = tx.subscribe();
  EXPECT_TRUE(tx.send("kept"));
  std::string m;
  EXPECT_EQ(rx.try_recv(m), Poll::Message);
  EXPECT_EQ(m, "kept");  // "lost" was never held
  EXPECT_EQ(rx.try_recv(m), Poll::Empty);
}

TEST(Broadcast, LaggingReceiverSkipsTheOldest) {
  Sender tx(3);
  Receiver slow = tx.subscribe();
  for (int i = 1; i <= 5; ++i) tx.send(std::to_string(i));
  Receiver late = tx.subscribe();
  tx.send("6");
  std::string m;
  std::vector<std::string> got;
  while (slow.try_recv(m) == Poll::Message) got.push_back(m);
  EXPECT_EQ(got, (std::vector<std::string>{"4", "5", "6"}));
  ASSERT_EQ(late.try_recv(m), Poll::Message);
  EXPECT_EQ(m, "6");
}

TEST(Broadcast, ClosesWithTheLastSenderAfterDraining) {
  std::optional<Sender> tx(std::in_place, 8);
  Sender copy = *tx;
  Receiver rx = tx->subscribe();
  int woken = 0;
  rx.set_waker([&] { ++woken; });
  tx->send("a");
  EXPECT_EQ(woken, 1);
  tx.reset();
  std::string m;
  EXPECT_EQ(rx.try_recv(m), Poll::Message);  // a copy still sends
  EXPECT_EQ(rx.try_recv(m), Poll::Empty);
  copy.send("b");
  copy = Sender(1);
  EXPECT_EQ(woken, 3);  // the message and the close
  EXPECT_EQ(rx.try_recv(m), Poll::Message);
  EXPECT_EQ(m, "b");
  EXPECT_EQ(rx.try_recv(m), Poll::Closed);
}

TEST(Broadcast, ReceiverCount) {
  Sender tx(2);
  {
    Receiver a = tx.subscribe();
    Receiver b = std::move(a);
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("x"));
}

// A receiver that stops reading holds the channel to its byte bound and is
// then cut off; one that keeps up is not. The newest message always stays, so
// a single message above the bound still goes through.
TEST(Broadcast, ByteBoundCutsOffAReceiverThatStopsReading) {
  const std::string big(400, 'x');
  Sender tx(256, 1000);
  Receiver stuck = tx.subscribe();
  Receiver keeping_up = tx.subscribe();
  std::string m;
  for (int i = 0; i < 20; ++i) {
    tx.send(big);
    EXPECT_LE(tx.held_bytes(), 1000u);
    ASSERT_EQ(keeping_up.try_recv(m), Poll::Message);
  }
  EXPECT_TRUE(stuck.overflowed());
  EXPECT_EQ(stuck.try_recv(m), Poll::Overflowed);
  EXPECT_FALSE(keeping_up.overflowed());
  EXPECT_EQ(keeping_up.try_recv(m), Poll::Empty);

  tx.send(std::string(5000, 'y'));
  ASSERT_EQ(keeping_up.try_recv(m), Poll::Message);
  EXPECT_EQ(m.size(), 5000u);
}

// What nobody can read any more is let go with the last receiver.
TEST(Broadcast, LastReceiverTakesTheHeldMessagesWithIt) {
  Sender tx(256);
  {
    Receiver rx = tx.subscribe();
    for (int i = 0; i < 10; ++i) tx.send(std::string(100, 'x'));
    EXPECT_EQ(tx.held_bytes(), 1000u);
  }
  EXPECT_EQ(tx.held_bytes(), 0u);
  Receiver again = tx.subscribe();
  tx.send("z");
  std::string m;
  ASSERT_EQ(again.try_recv(m), Poll::Message);
  EXPECT_EQ(m, "z");
}

}  // namespace
}  // namespace kelm::server
