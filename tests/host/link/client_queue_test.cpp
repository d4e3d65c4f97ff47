// The client queue on its own: the cap counts what is queued or being written, a frame offered
// below the cap is always taken, one offered at the cap is refused only when nothing was written for
// the stall time, the first refusal closes the queue and runs the hook once, and the
// writer's end sees what was queued, in order, then the end.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "host/link/client_queue.h"
#include "platform/unique_fd.h"

namespace pellora::host {
namespace {

wire::Bytes bytes(std::size_t n, std::uint8_t fill = 0) { return wire::Bytes(n, fill); }

std::vector<ClientItem> next_batch(ClientReceiver& rx) {
  boost::asio::io_context io;
  auto batch = boost::asio::co_spawn(io, rx.next(), boost::asio::use_future);
  io.run();
  return batch.get();
}

TEST(ClientQueue, TheCapRefusesOnlyAnAppThatStoppedReading) {
  using std::chrono::milliseconds;
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::size_t> overflows;
  auto [tx, rx] = client_queue_new(
      100, [&](std::size_t waiting) { overflows.push_back(waiting); }, milliseconds(500), [&now] { return now; });
  struct Step {
    milliseconds pass;    // the clock moves first
    std::size_t written;  // then the writer reports this much written
    std::size_t size;     // then a frame of this size is offered
    bool taken;
    std::size_t waiting_after;
  };
  const std::vector<Step> steps = {
      {milliseconds(10'000), 0, 60, true, 60},  // a long idle queue: the wait starts now
      {milliseconds(0), 0, 60, true, 120},      // offered below the cap: taken, although it passes it
      {milliseconds(499), 0, 1, true, 121},     // over the cap, but not yet the stall time without a write
      {milliseconds(0), 50, 100, true, 171},    // the app reads: below the cap again
      {milliseconds(499), 0, 1, true, 172},     // over the cap, 499 ms after the last write
      {milliseconds(400), 30, 1, true, 143},    // a write keeps it going
      {milliseconds(500), 0, 1, false, 143},    // nothing written for the stall time: refused, closed
      {milliseconds(0), 143, 1, false, 0},      // closed: refused without a second report
  };
  for (const auto& s : steps) {
    now += s.pass;
    rx.written(s.written);
    EXPECT_EQ(tx.send(bytes(s.size)), s.taken) << s.size << " after " << s.pass.count() << " ms";
    EXPECT_EQ(tx.waiting_bytes(), s.waiting_after);
  }
  EXPECT_EQ(overflows, std::vector<std::size_t>{143});
  // The writer still gets what was taken.
  EXPECT_EQ(next_batch(rx).size(), 6u);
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

// What the socket's other end can read now, without waiting.
std::string readable(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ClientQueue, SmallFramesGoStraightIntoTheSocketWhileTheWriterWaitsIdle) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd ours(pair[0]), app(pair[1]);
  auto [tx, rx] = client_queue_new();
  rx.send_directly_to(ours.get());
  boost::asio::io_context io;
  auto batch = boost::asio::co_spawn(io, rx.next(), boost::asio::use_future);
  io.poll();  // the writer now waits with nothing queued

  struct Case {
    const char* what;
    std::size_t size;
    bool with_signal;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"a key's echo", 40, false, true},
      {"the largest frame sent directly", 4096, false, true},
      {"a frame too large for it", 4097, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tx.send(bytes(c.size, 'a'))) << c.what;
    io.poll();
    if (c.direct) {
      EXPECT_EQ(readable(app.get()).size(), c.size) << c.what;
      EXPECT_EQ(batch.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.what;
      EXPECT_EQ(tx.waiting_bytes(), 0u) << c.what;
    } else {
      EXPECT_EQ(readable(app.get()).size(), 0u) << c.what;
      ASSERT_EQ(batch.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.what;
      EXPECT_EQ(batch.get().size(), 1u) << c.what;
    }
  }

  // A frame that asks for a signal once written goes through the writer, which gives it.
  rx.written(4097);
  io.restart();  // it ran out of work when the first writer task ended
  batch = boost::asio::co_spawn(io, rx.next(), boost::asio::use_future);
  io.poll();
  std::promise<void> done;
  ASSERT_TRUE(tx.send(bytes(3), std::move(done)));
  io.poll();
  EXPECT_EQ(readable(app.get()).size(), 0u);
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(batch.get().size(), 1u);
}

TEST(ClientQueue, AFullSocketLeavesTheFrameToTheWriterInOrder) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd ours(pair[0]), app(pair[1]);
  // The app reads nothing: fill the socket until it takes no more.
  const std::string filler(4096, 'f');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::send(ours.get(), filler.data(), filler.size(), MSG_DONTWAIT);
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  auto [tx, rx] = client_queue_new();
  rx.send_directly_to(ours.get());
  boost::asio::io_context io;
  auto batch = boost::asio::co_spawn(io, rx.next(), boost::asio::use_future);
  io.poll();
  ASSERT_TRUE(tx.send(bytes(10, 'k')));
  io.poll();
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto got = batch.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, bytes(10, 'k'));
  EXPECT_EQ(tx.waiting_bytes(), 10u);
  // Nothing of it went ahead of what the socket already held.
  const std::string held = readable(app.get());
  EXPECT_EQ(held.size(), filled);
  EXPECT_EQ(held.find('k'), std::string::npos);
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
