#pragma once
// The device side of attach, viewport release and history: the viewport part of "session.attach",
// the "session.buffer" reply that follows it, the release of a device's viewport (for
// "session.detach" and "session.viewport.release") and the "session.history" reply. The device
// dispatch sends what these build.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/expected.h"
#include "host/core/host_core.h"
#include "host/remote/server_message.h"

namespace pellora::sessions {

// With claim, the device's viewport takes the session's grid (any status); without claim nothing
// is recorded. A grid change is broadcast after the lock; the session counts as viewed either way.
void remote_session_attach(host::HostCore& core, const std::string& client_id,
                           const std::string& session_id, std::uint16_t cols, std::uint16_t rows,
                           bool claim);

// The session's output from its first view, or from the later of its two views with
// `history_tail`, continuing the device's copy when `from_stream` names the session's stream.
// `historyStart` is set only when older output is kept than what was returned. An unknown session
// gives no segments, end offset 0 and an empty stream id.
remote::SessionBuffer session_attach_snapshot(host::HostCore& core, const std::string& request_id,
                                              const std::string& session_id,
                                              std::optional<std::uint64_t> from_offset,
                                              const std::optional<std::string>& from_stream,
                                              bool history_tail);

// Removes the device's viewport of the session and hands the grid on; broadcasts a grid change.
// Nothing for an unknown session.
void remote_release_viewport(host::HostCore& core, const std::string& client_id,
                             const std::string& session_id);

// The whole retained output of the session, from its first byte. "Terminal session not found."
// for an unknown id.
Expected<remote::SessionHistory> session_history_reply(host::HostCore& core,
                                                       const std::string& request_id,
                                                       const std::string& session_id);

}  // namespace pellora::sessions
