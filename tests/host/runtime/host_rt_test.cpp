/*
 * Runs coroutines and blocking jobs on the host runtime and checks what comes back through their
 * handles. Small coroutines at the top supply a value, a delay, an exception or a nested wait; the
 * tests spawn them and read an RtResult, which holds either the value or an error text. The
 * runtime is shared by the whole process, so tests that need it unstarted, or that end in an
 * abort, run in a child process.
 */
#include "host/runtime/host_rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace pellora::state {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How many threads of this process carry the name.
int threads_named(const std::string& name) {
  // Counts entries of /proc/self/task by their comm file. A thread that ends during the walk
  // leaves comm empty and is not counted. The kernel keeps at most 15 bytes of a thread name, so a
  // longer name would never match.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

asio::awaitable<int> answer() { co_return 42; }

// The timer takes the executor of whoever runs the coroutine, so this works under both rt_spawn
// and rt_block_on.
asio::awaitable<int> sleep_then(int value, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

// The co_return is never reached, but it makes this a coroutine. Without it the exception would
// leave the call itself, before rt_spawn had a task to run.
asio::awaitable<int> fails() {
  throw std::runtime_error("boom");
  co_return 0;
}

// The flag is not owned and must stay alive until the store, about 20 ms after the start.
asio::awaitable<void> raise_flag(std::atomic<bool>* flag) {
  co_await sleep_then(0, 20ms);
  flag->store(true);
}

// A task that waits for a second task and a blocking job without blocking its worker.
asio::awaitable<int> joins_others() {
  // Both are started before either is awaited, so their delays overlap. The sum is 20 + 22 = 42;
  // one failure puts -1000 in its place, so it cannot pass for the right answer.
  RtHandle<int> task = rt_spawn(sleep_then(20, 30ms));
  RtHandle<int> job = rt_spawn_blocking([] {
    std::this_thread::sleep_for(30ms);
    return 22;
  });
  RtResult<int> a = co_await task.join();
  RtResult<int> b = co_await job.join();
  co_return (a ? *a : -1000) + (b ? *b : -1000);
}

asio::awaitable<int> block_on_inside() {
  RtResult<int> r = rt_block_on(answer());
  co_return r ? *r : -1;
}

// Exits 0 when no "host-rt" thread exists before the first task and the workers exist after it.
[[noreturn]] void fresh_process_check() {
  // Exit codes tell the failures apart: 1 for threads too early, 2 for a wrong result, 3 for a
  // wrong worker count. _Exit ends the process without running destructors while workers are still
  // alive.
  if (rt_started() || threads_named("host-rt") != 0) std::_Exit(1);
  RtResult<int> r = rt_spawn(answer()).wait();
  if (!r || *r != 42) std::_Exit(2);
  if (threads_named("host-rt") != static_cast<int>(rt_worker_count())) std::_Exit(3);
  std::_Exit(0);
}

TEST(HostRt, ThreadsAppearOnlyWithTheFirstTask) {
  // This style starts the binary anew instead of only forking, so workers started by earlier tests
  // do not count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A freshly started copy of this binary runs only this statement.
  EXPECT_EXIT(fresh_process_check(), testing::ExitedWithCode(0), "");
}

TEST(HostRt, HandlesCanBeWaitedAwaitedOrDetached) {
  RtHandle<int> handle = rt_spawn(answer());
  EXPECT_NE(handle.id(), 0u);
  RtResult<int> r = handle.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(handle.wait());  // the result is handed out once

  RtResult<int> joined = rt_spawn(joins_others()).wait();
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, 42);

  std::atomic<bool> flag{false};
  rt_spawn(raise_flag(&flag)).detach();
  // A detached task has no handle to wait on, so the flag is polled, with a limit that turns a
  // lost task into a failure instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(flag.load());
}

TEST(HostRt, FailuresBecomeErrors) {
  RtResult<int> task = rt_spawn(fails()).wait();
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error(), "the task failed: boom");

  RtResult<void> job = rt_spawn_blocking([] { throw std::runtime_error("job broke"); }).wait();
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "the task failed: job broke");
}

TEST(HostRt, TaskIdsAreDistinctAndNeverZero) {
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 50; ++i) {
    RtHandle<int> h = rt_spawn(answer());
    ids.insert(h.id());
    h.detach();
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.count(0), 0u);
}

TEST(HostRt, BlockOnDrivesTimersFromAPlainThread) {
  RtResult<int> r = rt_block_on(sleep_then(7, 10ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(HostRt, BlockOnFromAWorkerAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The abort happens on the worker while the child's main thread sits in wait().
  EXPECT_DEATH((void)rt_spawn(block_on_inside()).wait(), "rt_block_on called on a host-rt worker thread");
}

TEST(HostRt, BlockingPoolRunsMoreJobsAtOnceThanWorkers) {
  // With 4 workers this makes 12 jobs. A pool held to 4 threads would stop at arrived == 4, and
  // the waits would time out with false.
  const std::size_t jobs = rt_worker_count() + 8;
  std::mutex m;
  std::condition_variable cv;
  std::size_t arrived = 0;
  std::vector<RtHandle<bool>> handles;
  for (std::size_t i = 0; i < jobs; ++i) {
    // Each job blocks until every job has started: only possible when all run at the same time.
    handles.push_back(rt_spawn_blocking([&] {
      std::unique_lock<std::mutex> hold(m);
      ++arrived;
      cv.notify_all();
      // Waiting releases m, which lets the next job in to count itself. The result is the
      // condition's value, so false means the 5 seconds ran out.
      return cv.wait_for(hold, 5s, [&] { return arrived == jobs; });
    }));
  }
  for (auto& h : handles) {
    RtResult<bool> r = h.wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
  EXPECT_GE(rt_blocking_thread_count(), jobs);
}

TEST(HostRt, IdleBlockingThreadsLeave) {
  rt_blocking_set_idle_timeout(50ms);
  std::vector<RtHandle<void>> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(rt_spawn_blocking([] { std::this_thread::sleep_for(20ms); }));
  for (auto& h : handles) ASSERT_TRUE(h.wait());
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (rt_blocking_thread_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rt_blocking_thread_count(), 0u);
  // The pool grows again after it emptied.
  RtResult<int> again = rt_spawn_blocking([] { return 5; }).wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 5);
  // The timeout belongs to the process, so the normal one is put back for tests that run later.
  rt_blocking_set_idle_timeout(RtLimits::kBlockingIdle);
}

}  // namespace
}  // namespace pellora::state
