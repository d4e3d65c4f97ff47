/*
 * Runs desktop jobs on one detached thread, which shares ownership of the core until the last
 * sender is gone.
 */
#include "host/core/desktop_jobs.h"

#include <thread>
#include <utility>

#include "common/debug_log.h"

namespace pellora::state {

using host::HostCore;

void job_runner_thread(sessions::Receiver<DesktopJob> jobs, std::shared_ptr<HostCore> core) {
  debug_set_thread_label("desktop-ops");
  while (auto job = jobs.recv()) {
    // An empty job is skipped, because calling an empty std::function throws.
    if (*job) (*job)();
  }
  core.reset();
}

sessions::Sender<DesktopJob> desktop_ops_start(std::shared_ptr<HostCore> core) {
  auto [sender, receiver] = sessions::make_channel<DesktopJob>();
  std::thread(job_runner_thread, std::move(receiver), std::move(core)).detach();
  return std::move(sender);
}

}  // namespace pellora::state
