#pragma once
// The notices waiting for paired devices (the core's notice outbox: one per device and session, a
// newer notice replacing an older one), their delivery as "session.completed" to the device's
// authenticated connections, the withdrawal of one kind when its setting is turned off, and the
// desktop-presence stamp that keeps notices off the devices while the user works at the desktop.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/road/completion_notices.h"
#include "platform/expected.h"

namespace pellora::host {

struct HostCore;

// Queues the notice for each device (replacing the device's notice for the same session) and
// returns how many devices it was queued for. Takes "notice outbox".
std::size_t notices_queue_completion(HostCore& core, const std::vector<std::string>& devices,
                                     const CompletionNotice& notice);

// Sends every queued notice that has not gone out yet (only with `send_new`) to each authenticated
// connection of its device, and returns the number of messages sent. A device with no connection
// keeps its notice for later.
std::size_t notices_flush_outbox(HostCore& core, bool send_new);

// Drops the queued notices of one kind (programs' notifications: `terminal`, or completed runs)
// and returns how many went.
std::size_t notices_withdraw_queued(HostCore& core, bool terminal);

// The ids of the paired devices ("desktop state" held).
std::vector<std::string> paired_device_ids(const DesktopState& desktop);

// The desktop app reported user input now.
void desktop_input_stamp(HostCore& core);
// Whether the desktop app reported user input less than min(window, 60 s) ago. A stamp further in
// the future than that is put back to now.
bool desktop_input_recent(HostCore& core, std::uint64_t window_ms);

}  // namespace pellora::host
