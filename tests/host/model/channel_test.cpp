// A sender that runs its work itself while the receiver waits idle: the work takes the place of an
// item in the order, only when nothing is queued and the receiver waits, and the receiver takes
// nothing queued after it before it has finished.

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/model/channel.h"

namespace pellora::sessions {
namespace {

using namespace std::chrono_literals;

// Waits until the receiver waits with nothing queued (a generous deadline; no fixed sleep decides).
template <class T>
bool wait_parked(const Sender<T>& tx) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tx.run_if_idle([] {})) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(ChannelRunIfIdle, RunsOnlyWhileTheReceiverWaitsWithNothingQueued) {
  auto [tx, rx] = make_channel<std::string>();
  // Nobody receives yet: the work is not run.
  bool ran = false;
  EXPECT_FALSE(tx.run_if_idle([&] { ran = true; }));
  EXPECT_FALSE(ran);

  std::vector<std::string> log;
  std::mutex log_mutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(what));
  };
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    while (auto item = rx.recv()) note("queued " + *item);
  });
  ASSERT_TRUE(wait_parked(tx));

  // While the work runs, an item sent from another thread waits for it to finish.
  std::promise<void> inside;
  std::promise<void> release;
  std::thread runner([&] {
    EXPECT_TRUE(tx.run_if_idle([&] {
      inside.set_value();
      release.get_future().wait();
      note("inline one");
    }));
  });
  inside.get_future().wait();
  EXPECT_TRUE(tx.send("two"));
  // A second sender's work is refused while the first runs (it would overtake "two").
  EXPECT_FALSE(tx.run_if_idle([&] { note("never"); }));
  release.set_value();
  runner.join();

  ASSERT_TRUE(wait_parked(tx));
  EXPECT_TRUE(tx.run_if_idle([&] { note("inline three"); }));
  tx.reset();
  receiver.join();
  EXPECT_EQ(log, (std::vector<std::string>{"inline one", "queued two", "inline three"}));
}

TEST(ChannelRunIfIdle, ABusyReceiverKeepsTheOrderOfTheQueue) {
  auto [tx, rx] = make_channel<int>();
  std::promise<void> busy;
  std::promise<void> go_on;
  std::vector<int> seen;
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    while (auto item = rx.recv()) {
      if (*item == 0) {
        busy.set_value();
        go_on.get_future().wait();
      }
      seen.push_back(*item);
    }
  });
  ASSERT_TRUE(tx.send(0));
  busy.get_future().wait();
  // The receiver works on an item: the work would overtake nothing, but it is refused all the same
  // (the receiver is not waiting), so that the caller queues it behind what runs.
  EXPECT_FALSE(tx.run_if_idle([] { ADD_FAILURE() << "ran while the receiver was busy"; }));
  ASSERT_TRUE(tx.send(1));
  go_on.set_value();
  tx.reset();
  receiver.join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
}

TEST(ChannelRunIfIdle, AClosedChannelRunsNothing) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> other = tx;
  { Receiver<int> gone = std::move(rx); }
  EXPECT_FALSE(other.run_if_idle([] { ADD_FAILURE() << "ran on a channel without a receiver"; }));
}

}  // namespace
}  // namespace pellora::sessions
