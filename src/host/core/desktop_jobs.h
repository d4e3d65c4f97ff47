#pragma once
// The desktop-operations thread "desktop-ops": the queue of jobs that the desktop operations run
// one at a time.

#include <functional>
#include <memory>

#include "host/model/channel.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::state {

using DesktopJob = std::function<void()>;

// The body of "desktop-ops": runs the jobs one at a time in arrival order until the queue closes
// (every sending end gone), then drops its core reference.
void job_runner_thread(sessions::Receiver<DesktopJob> jobs, std::shared_ptr<host::HostCore> core);

// Makes the queue and starts "desktop-ops" on it; the sending end.
sessions::Sender<DesktopJob> desktop_ops_start(std::shared_ptr<host::HostCore> core);

}  // namespace pellora::state
