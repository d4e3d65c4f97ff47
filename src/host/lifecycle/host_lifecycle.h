#pragma once
// The background host's life around its core: the watch threads, the planned exits and the
// shutdown. The slots, the desktop-operations thread, the resume bookkeeping and the pinned project
// belong to the core (host_slots.h, desktop_jobs.h, resume_batch.h).
//
// Every planned exit (stop, takeover, hand-over) first sets the core's shutting-down flag, so no
// keeper is connected or started from then on, and ends by raising the end signal. The shutdown
// takes "pty client", "desktop state" and "remote clients" one at a time, never two at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/model/channel.h"
#include "host/core/desktop_jobs.h"
#include "host/core/host_core.h"
#include "host/core/host_slots.h"
#include "host/core/resume_batch.h"
#include "platform/expected.h"

namespace pellora::state {

// ---- watch threads ----

// Starts "lock-watch" (every 2 s with sync debug on: is "desktop state" held for over 2 s, or
// poisoned?) and "main-ping" (every 500 ms with sync debug on: "main tick"), once per process.
// True when this call started them.
bool start_lock_watch(const std::shared_ptr<host::HostCore>& core);

// ---- planned exits and the shutdown ----

// The shutdown, in order: take the keeper client out (a client that is not handing off is sent the
// shutdown that ends every session); stop the overlay node; take the live sessions out and kill
// each (a client that is handing off passes neither the kill nor the close on); take the remote
// clients out; tell the desktop app the host leaves for good; then either, handing off, let the
// keeper link write what is queued and close (up to 1 s), or wait up to 3 s for the keeper that was
// sent the shutdown and remove stale keeper copies. Can run again; a later run finds nothing left.
void host_shutdown(const std::shared_ptr<host::HostCore>& core);

inline constexpr auto kKeeperExitWait = std::chrono::seconds(3);
inline constexpr auto kStopDelay = std::chrono::milliseconds(200);

// The stop request of the desktop app: a thread that waits 200 ms, sets the shutting-down flag,
// runs the shutdown and raises the end signal.
void stop_host_thread(std::shared_ptr<host::HostCore> core);

// The takeover by a host of another login session: logs under "takeover" "a host in another
// session is taking over; ending the sessions", sets the shutting-down flag, runs the shutdown and
// raises the end signal.
void end_sessions_for_takeover(const std::shared_ptr<host::HostCore>& core);

// ---- the keeper's sessions across hosts ----

// At start: makes hosted_hand_over_for_update the hand-over of every keeper link of this process
// (run when the keeper sends prepareHandoff), links to a running keeper and keeps it as the core's
// keeper client. With none running, removes stale keeper copies; another failure logs "could not
// restore sessions: {}" under "pty". Then the resume slot takes the kept sessions back (with no
// slot, a missing keeper is started through keeper_link_get). The failure text of a start that
// cannot go on; none arise here.
Status<> hosted_resume_sessions(const std::shared_ptr<host::HostCore>& core);

// The hand-over to a newer host: the keeper client, when there is one, starts handing off (dropped
// sessions stay at the keeper), is sent every session's current meta and queues handoffReady; logs "handing the sessions over for an
// update" under "pty", tells the desktop app "handoff", sets the shutting-down flag and raises the
// end signal. The shutdown that follows leaves the keeper and its terminals alone.
void hosted_hand_over_for_update(const std::shared_ptr<host::HostCore>& core);

}  // namespace pellora::state
