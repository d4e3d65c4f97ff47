// A sender that runs its work itself while the receiver waits idle: the work takes the place of an
// item in the order, only when nothing is queued and the receiver waits, and the receiver takes
// nothing queued after it before it has finished.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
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

// ---- a receiver's handler, run by the sender ----

// The receiver names a handler; items sent while it waits idle are taken by the handler on the
// sender's thread, others are queued; an item the handler leaves is queued first, ahead of one sent
// while the handler ran; the receiver takes nothing while the handler runs.
TEST(ChannelTakeDirectly, TheHandlerTakesItemsOnlyWhileTheReceiverWaitsIdleAndKeepsTheOrder) {
  auto [tx, rx] = make_channel<std::string>();
  std::vector<std::string> log;
  std::mutex log_mutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(what));
  };
  std::promise<void> inside;
  std::promise<void> release;
  std::atomic<std::thread::id> handler_thread;
  rx.take_directly_with([&](std::string& item) {
    handler_thread = std::this_thread::get_id();
    if (item == "held") {
      inside.set_value();
      release.get_future().wait();
      return false;  // left to the queue
    }
    note("direct " + item);
    return true;
  });
  // Nobody receives yet: queued.
  ASSERT_TRUE(tx.send_or_take_directly("first"));

  std::promise<void> busy;
  std::promise<void> go_on;
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    while (auto item = rx.recv()) {
      note("queued " + *item);
      if (*item == "first") {
        busy.set_value();
        go_on.get_future().wait();
      }
    }
  });
  busy.get_future().wait();
  // The receiver works on an item: the next one is queued behind it.
  ASSERT_TRUE(tx.send_or_take_directly("second"));
  go_on.set_value();
  ASSERT_TRUE(wait_parked(tx));

  ASSERT_TRUE(tx.send_or_take_directly("third"));
  EXPECT_EQ(handler_thread.load(), std::this_thread::get_id());

  std::thread sender([&] { EXPECT_TRUE(tx.send_or_take_directly("held")); });
  inside.get_future().wait();
  // Sent while the handler runs: queued, and taken only after the item the handler leaves.
  ASSERT_TRUE(tx.send_or_take_directly("fourth"));
  release.set_value();
  sender.join();
  ASSERT_TRUE(wait_parked(tx));
  tx.reset();
  receiver.join();
  EXPECT_EQ(log, (std::vector<std::string>{"queued first", "queued second", "direct third",
                                           "queued held", "queued fourth"}));
}

TEST(ChannelTakeDirectly, TheHandlerGoesWithItsReceiver) {
  auto [tx, rx] = make_channel<int>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  rx.take_directly_with([token = std::move(token)](int&) {
    ADD_FAILURE() << "ran without a receiver";
    return true;
  });
  EXPECT_FALSE(watch.expired());
  { Receiver<int> gone = std::move(rx); }
  // What the handler held is let go with the receiver, and nothing more is taken.
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(tx.send_or_take_directly(1));
}

}  // namespace
}  // namespace pellora::sessions
