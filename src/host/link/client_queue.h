#pragma once
// The queue of frames for one linked desktop app: the host's outgoing queue over encoded frames.
// Any thread sends; the UI writer task takes the frames in order and writes them to the app's
// socket, reporting each part as it goes. An app that stops reading with the cap's worth of output
// waiting for the stall time is cut off; one that reads slowly keeps its link.

#include "host/runtime/outgoing_queue.h"
#include "wire/frame.h"

namespace pellora::host {

// The cap on the bytes a linked app may leave unread while it reads nothing.
inline constexpr std::size_t kClientQueueCap = kOutgoingQueueCap;
// How long a writer may go without writing a byte of what waits before its app counts as stopped.
inline constexpr std::chrono::milliseconds kClientQueueStall = kOutgoingQueueStall;

using ClientClock = OutgoingClock;
using ClientItem = OutgoingItem<wire::Bytes>;
using ClientSender = OutgoingSender<wire::Bytes>;
using ClientReceiver = OutgoingReceiver<wire::Bytes>;

// A new queue with the given cap and stall time; `on_overflow` runs once, on the thread of the
// refused send, without the queue's lock, with the bytes waiting at that moment. `now` (empty: the
// steady clock) times the stall.
inline std::pair<ClientSender, ClientReceiver> client_queue_new(
    std::size_t cap = kClientQueueCap, std::function<void(std::size_t)> on_overflow = {},
    std::chrono::milliseconds stall = kClientQueueStall, ClientClock now = {}) {
  return outgoing_queue_new<wire::Bytes>(cap, std::move(on_overflow), stall, std::move(now));
}

}  // namespace pellora::host
