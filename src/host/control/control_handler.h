#pragma once
// What the control server and the operations share: the event sink an operation reports progress
// through, the outcome it hands back, and the handler that starts operations.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/control/control_messages.h"
#include "platform/expected.h"
#include "platform/peer_identity.h"

namespace pellora::control {

class ControlEventQueue;

// The sending end of one request's event queue, with the request's id. Cheap to copy; any thread
// may send through it.
struct ControlEventSink {
  std::shared_ptr<ControlEventQueue> queue;
  std::uint64_t id = 0;
};

// Queues the event {id, event: name, data} for the request's client. True when queued; false when
// the server no longer takes events for the request (its connection is over or it has answered),
// in which case nothing happens.
bool control_send_event(const ControlEventSink& sink, std::string_view name,
                        const nlohmann::json& data);

// What an operation hands back: its result (a generic JSON value, objects keyed in ascending byte
// order) or its error, and optionally an action the server runs once the response is out.
struct OpOutcome {
  Expected<nlohmann::json, OpError> result;
  // Runs once, on a thread of its own that nobody joins, after the response has been written and
  // the client has sent something, closed its end, or a second has passed. Empty: none.
  std::function<void()> follow_up;
};

// Who sent a request: the client's identity as the socket gave it when the connection was accepted
// (pid and uid from SO_PEERCRED, the process pinned then, its login session read while pinned).
// Shared by every request of the connection; null when nothing is known of the client.
using ControlCaller = std::shared_ptr<const platform::PeerIdentity>;

// Starts the operation of a request. Called from the server's single thread for each request; the
// handler is shared by every connection. An operation that throws is answered "failed" with the
// exception's text.
using ControlHandler = std::function<boost::asio::awaitable<OpOutcome>(
    Request request, ControlCaller caller, ControlEventSink events)>;

}  // namespace pellora::control
