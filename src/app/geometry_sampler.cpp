/*
 * Collapses a burst of samples into one report. sample() stores the newest and bumps generation_,
 * which tells run() to restart its quiet wait; stopping drops a sample not yet reported.
 */
#include "app/geometry_sampler.h"

#include "common/debug_log.h"

namespace pellora::app {

// The thread starts here, so thread_ is declared last, after the members run() uses.
GeometrySampler::GeometrySampler(Report report, std::chrono::milliseconds quiet)
    : report_(std::move(report)), quiet_(quiet), thread_([this] { run(); }) {}

GeometrySampler::~GeometrySampler() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void GeometrySampler::sample(const wire::ObservedWindow& observed) {
  {
    std::lock_guard lock(mutex_);
    kept_ = observed;
    ++generation_;
  }
  changed_.notify_all();
}

void GeometrySampler::run() {
  state::debug_set_thread_label("window-geometry");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || kept_.has_value(); });
    if (stopping_) return;
    // Each new sample within the quiet period replaces the kept one and restarts the wait.
    for (;;) {
      const auto seen = generation_;
      const bool woken = changed_.wait_for(lock, quiet_, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      if (!woken) break;
    }
    auto observed = *kept_;
    kept_.reset();
    // Unlocked while reporting, so sample() can store a newer sample, which the next outer wait
    // finds.
    lock.unlock();
    report_(observed);
    lock.lock();
  }
}

}  // namespace pellora::app
