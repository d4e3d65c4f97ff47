#include "host/core/desktop_jobs.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/named_lock.h"

namespace pellora::state {

namespace {
using namespace std::chrono_literals;
}  // namespace

using host::HostCore;
using host::NamedGuard;

// ---- desktop operations ----

void job_runner_thread(sessions::Receiver<DesktopJob> jobs, std::shared_ptr<HostCore> core) {
  debug_set_thread_label("desktop-ops");
  while (auto job = jobs.recv()) {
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
