// The client queue on its own: the cap counts what is queued or being written, a frame offered
// below the cap is always taken, the first refusal closes the queue and runs the hook once, and the
// writer's end sees what was queued, in order, then the end.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include <gtest/gtest.h>

#include "host/link/client_queue.h"

namespace pellora::host {
namespace {

wire::Bytes bytes(std::size_t n, std::uint8_t fill = 0) { return wire::Bytes(n, fill); }

std::vector<ClientItem> next_batch(ClientReceiver& rx) {
  boost::asio::io_context io;
  auto batch = boost::asio::co_spawn(io, rx.next(), boost::asio::use_future);
  io.run();
  return batch.get();
}

TEST(ClientQueue, TheCapRefusesOnceAndCloses) {
  std::vector<std::size_t> overflows;
  auto [tx, rx] = client_queue_new(100, [&](std::size_t waiting) { overflows.push_back(waiting); });
  struct Step {
    std::size_t size;
    bool taken;
    std::size_t waiting_after;
  };
  const std::vector<Step> steps = {
      {60, true, 60},    // below the cap
      {60, true, 120},   // still offered below the cap: taken, although it passes it
      {1, false, 120},   // at or above the cap: refused, the queue closes
      {1, false, 120},   // closed: refused without a second report
  };
  for (const auto& s : steps) {
    EXPECT_EQ(tx.send(bytes(s.size)), s.taken) << s.size;
    EXPECT_EQ(tx.waiting_bytes(), s.waiting_after);
  }
  EXPECT_EQ(overflows, std::vector<std::size_t>{120});
  // The writer still gets what was taken.
  auto batch = next_batch(rx);
  ASSERT_EQ(batch.size(), 2u);
  rx.written(120);
  EXPECT_EQ(tx.waiting_bytes(), 0u);
}

TEST(ClientQueue, AWaitingWriterKeepsItsContextRunningUntilAnItemComes) {
  auto [tx, rx] = client_queue_new();
  boost::asio::io_context io;
  auto batch = boost::asio::co_spawn(io, rx.next(), boost::asio::use_future);
  std::thread runner([&io] { io.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(tx.send(bytes(3)));
  runner.join();
  auto got = batch.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes.size(), 3u);
}

TEST(ClientQueue, WrittenBytesMakeRoomAgain) {
  auto [tx, rx] = client_queue_new(100);
  ASSERT_TRUE(tx.send(bytes(100)));
  auto batch = next_batch(rx);
  ASSERT_EQ(batch.size(), 1u);
  rx.written(100);
  EXPECT_TRUE(tx.send(bytes(100)));
}

TEST(ClientQueue, ItemsComeInOrderThenTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = client_queue_new();
  ClientSender clone = tx;
  std::promise<void> done;
  auto written = done.get_future();
  ASSERT_TRUE(tx.send(bytes(1, 1)));
  ASSERT_TRUE(clone.send(bytes(1, 2), std::move(done)));
  tx.reset();
  auto batch = next_batch(rx);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].bytes[0], 1);
  EXPECT_EQ(batch[1].bytes[0], 2);
  ASSERT_TRUE(batch[1].done);
  batch[1].done->set_value();
  EXPECT_EQ(written.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clone.reset();
  EXPECT_TRUE(next_batch(rx).empty());
}

TEST(ClientQueue, SendsFailOnceTheWriterIsGone) {
  auto [tx, rx] = client_queue_new();
  std::promise<void> done;
  auto written = done.get_future();
  ASSERT_TRUE(tx.send(bytes(1), std::move(done)));
  { ClientReceiver gone = std::move(rx); }
  // The queued item went with the writer, its signal ungiven.
  EXPECT_THROW(written.get(), std::future_error);
  EXPECT_FALSE(tx.send(bytes(1)));
}

}  // namespace
}  // namespace pellora::host
