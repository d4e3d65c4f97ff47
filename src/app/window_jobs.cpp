/*
 * Runs posted jobs one at a time on a single worker thread. The worker and drain sleep on the same
 * condition variable for different reasons, hence notify_all. A job must not call drain, which
 * would wait for that job itself.
 */
#include "app/window_jobs.h"

#include "common/debug_log.h"

namespace pellora::app {

WindowJobs::WindowJobs() : worker_([this] { run(); }) {}

WindowJobs::~WindowJobs() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void WindowJobs::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void WindowJobs::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void WindowJobs::run() {
  state::debug_set_thread_label("client-windows");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // An empty queue here means stopping, so jobs still queued at destruction run first.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Keeps drain waiting while the last job runs with the queue already empty.
    busy_ = true;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace pellora::app
