/*
 * Runs the host's background work on two sets of detached threads: workers that share one asio
 * io_context, and a pool that grows for jobs that may block. Both belong to a single Runtime that
 * runtime() builds on first use; g_runtime lets the query functions look at it without starting
 * it. JoinCore passes the end of a task on to threads blocked in wait_finished and to registered
 * waiters. If a worker cannot be started, or the pool has no thread at all, the process aborts.
 */
#include "host/runtime/host_rt.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <latch>
#include <system_error>
#include <thread>

#include "common/debug_log.h"

namespace pellora::state {

namespace asio = boost::asio;

namespace {

// Set by the workers alone. Pool threads keep false, so refuse_block_on_worker lets them through.
thread_local bool t_on_worker = false;

std::atomic<std::uint64_t> g_task_ids{1};
// Kept outside Runtime so that the limit can be set before the runtime exists.
std::atomic<std::int64_t> g_idle_ms{RtLimits::kBlockingIdle.count()};

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// The blocking pool: threads are started when a job finds no idle one, up to the limit, and leave
// after the idle time without a job.
class BlockingPool {
 public:
  void submit(std::unique_ptr<rt_detail::Job> job) {
    std::unique_lock<std::mutex> hold(lock_);
    jobs_.push_back(std::move(job));
    // Queued jobs, including this one, are compared with idle threads. A woken thread stays in
    // idle_ until it gets the lock, so after two quick submits with one idle thread the count is 2
    // against 1 and a second thread starts.
    if (jobs_.size() > idle_ && threads_ < RtLimits::kBlockingMaxThreads) {
      // Counted under the lock before the thread runs, so simultaneous submits cannot pass the
      // limit; a failed start takes the count back.
      ++threads_;
      try {
        std::thread(&BlockingPool::thread_main, this).detach();
      } catch (const std::system_error& e) {
        --threads_;
        // The job stays queued for a thread that exists; with none at all nothing could run it.
        if (threads_ == 0) {
          hold.unlock();
          fatal(fmt::format("the host's async runtime: {}", e.what()));
        }
      }
    }
    cv_.notify_one();
  }

  std::size_t threads() {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_;
  }

  // Wakes idle threads so that they measure their idle time against a changed limit.
  void idle_limit_changed() {
    std::lock_guard<std::mutex> hold(lock_);
    ++limit_generation_;
    cv_.notify_all();
  }

 private:
  // The lock is held throughout except while waiting and while a job runs, which keeps idle_,
  // threads_ and jobs_ consistent with each other.
  void thread_main() {
    debug_set_thread_label(RtLimits::kBlockingName);
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      ++idle_;
      const auto idle_since = std::chrono::steady_clock::now();
      for (;;) {
        const std::uint64_t generation = limit_generation_;
        auto limit = std::chrono::milliseconds(g_idle_ms.load(std::memory_order_relaxed));
        // The deadline counts from idle_since, not from the latest wake-up. A thread idle for 8 s
        // whose limit drops to 5 s finds its deadline already past and leaves.
        cv_.wait_until(hold, idle_since + limit,
                       [&] { return !jobs_.empty() || limit_generation_ != generation; });
        // A changed limit is measured from the same start; anything else ends the wait.
        if (jobs_.empty() && limit_generation_ != generation) continue;
        break;
      }
      --idle_;
      // The queue decides, not the timeout, so a job that arrives just as the time runs out is
      // still taken.
      if (jobs_.empty()) break;
      std::unique_ptr<rt_detail::Job> job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs and is destroyed without the lock, so both it and its destructor may submit
      // further jobs without deadlock. Nothing here catches an exception, so one leaving run()
      // would end the process.
      hold.unlock();
      job->run();
      job.reset();
      hold.lock();
    }
    --threads_;
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<rt_detail::Job>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::uint64_t limit_generation_ = 0;
};

struct Runtime {
  asio::io_context context;
  // Without this guard run() would return as soon as no work is pending, and the workers would
  // end. It must be declared after context, from which it is initialized.
  asio::executor_work_guard<asio::io_context::executor_type> keep{context.get_executor()};
  BlockingPool blocking;
  std::size_t workers = 0;
};

std::atomic<Runtime*> g_runtime{nullptr};

// Built once, on first use, and never torn down: its threads live as long as the process.
Runtime& runtime() {
  // The initialization of a function static happens once, and other threads calling at the same
  // time wait for it. The object is never deleted, because the detached threads keep using it.
  static Runtime* built = [] {
    auto* rt = new Runtime();
    // hardware_concurrency may return 0 when the number is unknown, so at least one worker is
    // started.
    rt->workers = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    // Every worker is named before the first task is handed over.
    std::latch named(static_cast<std::ptrdiff_t>(rt->workers));
    for (std::size_t i = 0; i < rt->workers; ++i) {
      try {
        std::thread([rt, &named] {
          t_on_worker = true;
          debug_set_thread_label(RtLimits::kWorkerName);
          // The latch lives on the builder's stack, so this must be the worker's last use of it;
          // named.wait() keeps it alive until then.
          named.count_down();
          rt->context.run();
        }).detach();
      } catch (const std::system_error& e) {
        fatal(fmt::format("the host's async runtime: {}", e.what()));
      }
    }
    named.wait();
    // The release store pairs with the acquire loads, so whoever sees the pointer also sees the
    // finished Runtime.
    g_runtime.store(rt, std::memory_order_release);
    return rt;
  }();
  return *built;
}

}  // namespace

asio::io_context& rt_context() { return runtime().context; }

bool rt_started() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

std::size_t rt_worker_count() { return runtime().workers; }

bool rt_on_worker_thread() { return t_on_worker; }

std::uint64_t rt_next_task_id() {
  for (;;) {
    std::uint64_t id = g_task_ids.fetch_add(1, std::memory_order_relaxed);
    // After the counter wraps around, 0 is skipped, so it is never handed out as an id.
    if (id != 0) return id;
  }
}

std::size_t rt_blocking_thread_count() {
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  return rt ? rt->blocking.threads() : 0;
}

void rt_blocking_set_idle_timeout(std::chrono::milliseconds idle) {
  // The limit is stored before the wake-up; the other way round, a woken thread could read the old
  // value and sleep on.
  g_idle_ms.store(idle.count(), std::memory_order_relaxed);
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) rt->blocking.idle_limit_changed();
}

namespace rt_detail {

void JoinCore::finish() {
  std::vector<std::unique_ptr<Waiter>> waiters;
  {
    std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
    // Setting done_ and taking the list happen under one lock, so together with add_waiter each
    // waiter is completed exactly once. complete() runs after the lock is released, so it may call
    // back into this object.
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& w : waiters) w->complete();
}

void JoinCore::wait_finished() {
  std::unique_lock<std::mutex> hold(lock_);
  cv_.wait(hold, [&] { return done_; });
}

bool JoinCore::finished() {
  std::lock_guard<std::mutex> hold(lock_);
  return done_;
}

void JoinCore::add_waiter(std::unique_ptr<Waiter> waiter) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!done_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  // The task had already finished, so finish() will not see this waiter and it is completed on the
  // calling thread.
  waiter->complete();
}

// Rethrowing is how the stored exception's type is found; e must not be null.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("the task failed: {}", ex.what());
  } catch (...) {
    return "the task failed with an unknown exception";
  }
}

void blocking_submit(std::unique_ptr<Job> job) { runtime().blocking.submit(std::move(job)); }

void refuse_block_on_worker() {
  // A blocked worker could be the very thread the awaited task needs, so the process aborts
  // instead of risking a silent deadlock.
  if (t_on_worker) fatal("rt_block_on called on a host-rt worker thread");
}

}  // namespace rt_detail

}  // namespace pellora::state
