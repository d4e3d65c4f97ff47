/*
 * Checks a channel that hands each sent value to the receivers subscribed at that moment. A
 * receiver takes its values in sending order at its own pace; one that falls too far behind loses
 * the oldest and counts them. recv_for waits up to a time limit and gives nothing when it runs
 * out.
 */
#include "host/runtime/broadcast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/runtime/once_values.h"

namespace pellora::state {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, ReceiversSeeWhatCameAfterThem) {
  Broadcast<int> channel(16);
  EXPECT_EQ(channel.send(1), 0u);  // nobody listens: dropped
  auto early = channel.subscribe();
  EXPECT_EQ(channel.send(2), 1u);
  auto late = channel.subscribe();
  EXPECT_EQ(channel.send(3), 2u);

  EXPECT_EQ(early.recv_for(0ms), 2);
  EXPECT_EQ(early.recv_for(0ms), 3);
  EXPECT_EQ(early.recv_for(10ms), std::nullopt);
  EXPECT_EQ(late.recv_for(0ms), 3);
  EXPECT_EQ(late.recv_for(0ms), std::nullopt);

  { auto gone = std::move(late); }
  EXPECT_EQ(channel.send(4), 1u);
}

TEST(Broadcast, FallingBehindLosesTheOldest) {
  Broadcast<int> channel(16);
  auto slow = channel.subscribe();
  // 20 values go into room for 16, so 0 to 3 are lost and reading starts at 4.
  for (int i = 0; i < 20; ++i) channel.send(i);
  for (int want = 4; want < 20; ++want) EXPECT_EQ(slow.recv_for(0ms), want);
  EXPECT_EQ(slow.lost(), 4u);
  EXPECT_EQ(slow.recv_for(0ms), std::nullopt);
}

TEST(Broadcast, WaitingReceiverWakesOnSend) {
  Broadcast<PairingAnnouncement>& channel = pairing_broadcast();
  EXPECT_EQ(&channel, &pairing_broadcast());
  auto waiting = channel.subscribe();
  std::thread sender([&] {
    std::this_thread::sleep_for(30ms);
    channel.send(PairingAnnouncement{"tok", "dev-1", "Phone", "ios"});
  });
  auto start = std::chrono::steady_clock::now();
  // The wait may last 5 s, so ending in under 2 s shows that the send woke it.
  auto got = waiting.recv_for(5s);
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (PairingAnnouncement{"tok", "dev-1", "Phone", "ios"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace pellora::state
