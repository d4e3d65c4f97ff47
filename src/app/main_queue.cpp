/*
 * Funnels jobs from other threads into one idle source on the GLib main context. scheduled_ is
 * true while that source exists, so post adds one only when none is pending, and drain clears it
 * under the same lock that found the queue empty. The source holds a bare pointer, so the queue
 * must outlive it.
 */
#include "app/main_queue.h"

#include <future>

#include <glib.h>

namespace pellora::app {

namespace {
// Jobs run per turn of the main loop, so a flood of output never starves input and drawing.
constexpr int kJobsPerTurn = 64;
}  // namespace

MainQueue::MainQueue() : main_(std::this_thread::get_id()) {}

void MainQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (scheduled_) return;
  scheduled_ = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
}

void MainQueue::run_and_wait(const std::function<void()>& job) {
  // Posting from the main thread would wait for a turn that this very wait keeps from coming.
  if (on_main_thread()) return job();
  std::promise<void> done;
  post([&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

int MainQueue::drain(void* data) {
  auto* self = static_cast<MainQueue*>(data);
  for (int i = 0; i < kJobsPerTurn; ++i) {
    std::function<void()> job;
    {
      std::lock_guard lock(self->mutex_);
      if (self->jobs_.empty()) {
        self->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(self->jobs_.front());
      self->jobs_.pop_front();
    }
    job();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace pellora::app
