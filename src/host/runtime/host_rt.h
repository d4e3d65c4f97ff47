#pragma once
// The host's shared async runtime, "host-rt": one Asio io_context run by hardware_concurrency()
// worker threads, plus a blocking pool for work that must not hold a worker (file access, process
// starts, long lock holds). Everything the host starts on it goes through three starters:
//
//   rt_spawn(awaitable)     a task on the workers, with a fresh task id
//   rt_spawn_blocking(fn)   a closure on the blocking pool
//   rt_block_on(awaitable)  run a task and block the calling (non-worker) thread for its result
//
// Nothing exists before the first use: the io_context and its threads are created by the first
// starter (or rt_context()) and kept for the life of the process. When the runtime cannot be built
// the process stops with "the host's async runtime: <system error>".
//
// Each starter returns an RtHandle. A handle can be awaited from a task (co_await handle.join()),
// waited on from a plain thread (handle.wait()) or detached (handle.detach(), or just dropped); a
// task runs to its own end whatever happens to its handle. A task or job that throws ends with an
// error result ("the task failed: ...") instead of taking the process down.
//
// Keep in mind (g++ 12): inside a coroutine, bind values with non-trivial destructors to named
// locals before the co_await that uses them.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/expected.h"

namespace pellora::state {

// Limits and names of the runtime, in one place.
struct RtLimits {
  // The OS name of every worker thread (and its log label).
  static constexpr const char* kWorkerName = "host-rt";
  // The name of the blocking pool's threads: not a worker, so rt_block_on is allowed there.
  static constexpr const char* kBlockingName = "host-rt-block";
  // The blocking pool grows on demand up to this many threads; later jobs queue.
  static constexpr std::size_t kBlockingMaxThreads = 512;
  // A blocking-pool thread that has had no job for this long leaves.
  static constexpr std::chrono::milliseconds kBlockingIdle{10'000};
};

// A task's result: its value (Ok for a task without one), or "the task failed: ..." when it threw.
template <class T>
using RtResult = Expected<std::conditional_t<std::is_void_v<T>, Ok, T>>;

// The runtime's io_context, created with its worker threads on the first call. Tasks that need an
// executor for sockets and timers get it with co_await boost::asio::this_coro::executor.
boost::asio::io_context& rt_context();

// Whether the runtime has been created (its threads exist).
bool rt_started();

// The number of worker threads: hardware_concurrency(), at least 1.
std::size_t rt_worker_count();

// True on one of the runtime's worker threads.
bool rt_on_worker_thread();

// Takes the next task id from the process-wide counter: never 0.
std::uint64_t rt_next_task_id();

// The blocking pool's current threads (busy and idle).
std::size_t rt_blocking_thread_count();

// Changes how long an idle blocking-pool thread stays (RtLimits::kBlockingIdle unless changed). For
// tests; it applies to every later wait.
void rt_blocking_set_idle_timeout(std::chrono::milliseconds idle);

namespace rt_detail {

// One waiter for a task's end: completes a suspended coroutine (or anything else) exactly once.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete() = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h) : handler_(std::move(h)) {}
  void complete() override {
    auto ex = boost::asio::get_associated_executor(handler_);
    // Keeps the waiter's context running until the handler has been run there.
    auto tracked = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(tracked, std::move(handler_));
  }

 private:
  Handler handler_;
};

// What a handle and its task share: the outcome, and whoever waits for it.
class JoinCore {
 public:
  // Marks the task finished and wakes every waiter. The value was stored by the caller under lock().
  void finish();

  // Blocks until finished.
  void wait_finished();

  bool finished();

  // Registers a waiter; completes it at once when the task has already ended.
  void add_waiter(std::unique_ptr<Waiter> waiter);

  std::mutex& lock() { return lock_; }

 protected:
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::unique_ptr<Waiter>> waiters_;
};

template <class T>
class JoinState : public JoinCore {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, Ok, T>;

  void set_value(Value v) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      result_.emplace(std::move(v));
    }
    finish();
  }

  void set_error(std::string e) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      result_.emplace(unexpected(std::move(e)));
    }
    finish();
  }

  // The outcome, once; later calls say it was taken already.
  RtResult<T> take() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!result_) return unexpected("the task's result was already taken");
    RtResult<T> out = std::move(*result_);
    result_.reset();
    return out;
  }

 private:
  std::optional<RtResult<T>> result_;
};

std::string failure_text(std::exception_ptr e);

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<JoinState<T>> state,
                                      boost::asio::awaitable<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->set_value(Ok{});
    } else {
      T value = co_await std::move(task);
      state->set_value(std::move(value));
    }
  } catch (...) {
    state->set_error(failure_text(std::current_exception()));
  }
}

// A move-only job for the blocking pool.
class Job {
 public:
  virtual ~Job() = default;
  virtual void run() = 0;
};

template <class F>
class FnJob final : public Job {
 public:
  explicit FnJob(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

// Hands a job to the blocking pool (created with the runtime).
void blocking_submit(std::unique_ptr<Job> job);

// Aborts with a message when called on a worker thread.
void refuse_block_on_worker();

struct JoinInit {
  JoinCore* core;
  template <class Handler>
  void operator()(Handler&& handler) const {
    core->add_waiter(
        std::make_unique<HandlerWaiter<std::decay_t<Handler>>>(std::forward<Handler>(handler)));
  }
};

}  // namespace rt_detail

// The handle of a task or blocking job.
template <class T>
class RtHandle {
 public:
  RtHandle() = default;
  RtHandle(std::shared_ptr<rt_detail::JoinState<T>> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  // The task id (0 for a blocking job, which has none).
  std::uint64_t id() const { return id_; }

  // False for a default-made or detached handle.
  bool valid() const { return state_ != nullptr; }

  // Whether the task or job has ended.
  bool is_finished() const { return state_ && state_->finished(); }

  // Blocks the calling thread until the end and returns the outcome. Never call it on a worker
  // thread for a task that needs the workers to finish.
  RtResult<T> wait() {
    if (!state_) return unexpected("the task handle is empty");
    state_->wait_finished();
    return state_->take();
  }

  // Awaits the end from a task on any io_context, without blocking its thread.
  boost::asio::awaitable<RtResult<T>> join() {
    std::shared_ptr<rt_detail::JoinState<T>> state = state_;
    if (!state) co_return unexpected("the task handle is empty");
    rt_detail::JoinInit init{state.get()};
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        init, boost::asio::use_awaitable);
    co_return state->take();
  }

  // Lets the task run to its own end without anyone waiting for it.
  void detach() { state_.reset(); }

 private:
  std::shared_ptr<rt_detail::JoinState<T>> state_;
  std::uint64_t id_ = 0;
};

// Starts an async task on the runtime (creating it on first use) with a fresh task id.
template <class T>
RtHandle<T> rt_spawn(boost::asio::awaitable<T> task) {
  boost::asio::io_context& ctx = rt_context();
  std::uint64_t id = rt_next_task_id();
  auto state = std::make_shared<rt_detail::JoinState<T>>();
  boost::asio::co_spawn(ctx, rt_detail::run_task<T>(state, std::move(task)), boost::asio::detached);
  return RtHandle<T>(std::move(state), id);
}

// Runs the closure once on one of the blocking pool's threads (creating the runtime on first use).
template <class F>
auto rt_spawn_blocking(F job) -> RtHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  rt_context();
  auto state = std::make_shared<rt_detail::JoinState<T>>();
  auto body = [state, job = std::move(job)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        job();
        state->set_value(Ok{});
      } else {
        state->set_value(job());
      }
    } catch (...) {
      state->set_error(rt_detail::failure_text(std::current_exception()));
    }
  };
  rt_detail::blocking_submit(std::make_unique<rt_detail::FnJob<decltype(body)>>(std::move(body)));
  return RtHandle<T>(std::move(state), 0);
}

// Runs the task on the runtime and blocks the calling thread until it ends. Called on a worker
// thread it aborts the process ("rt_block_on called on a host-rt worker thread"): a worker that
// blocks on the runtime can starve the very task it waits for.
template <class T>
RtResult<T> rt_block_on(boost::asio::awaitable<T> task) {
  rt_detail::refuse_block_on_worker();
  RtHandle<T> handle = rt_spawn(std::move(task));
  return handle.wait();
}

}  // namespace pellora::state
