#pragma once
// The host's loopback app listener: the gate opens one TCP connection per device app channel,
// writes its header line, then copies bytes both ways. A connection whose header passes the gate
// check is sorted by its request head, peeked and left unread: a WebSocket upgrade becomes a live
// device connection (registered, its texts handed to the intake in order, its queue written out),
// anything else goes to the device file service on the blocking pool.
//
// Anyone on this machine can connect to the port, so nothing here waits on a stranger at a cost:
// a connection waits for its bytes without polling, at most `pending_max` connections wait for
// their header at once (a new one pushes out the one that has waited longest), a connection is
// closed at once when it took one of the descriptors kept for the UI pipe and the control socket,
// and until a connection has paired or authenticated, a message longer than
// `unauthenticated_message_max` is refused at its frame header, before any of it is read.
//
// Everything runs on "host-rt"; the intake of each text runs on the blocking pool and is awaited
// in order, so a slow operation never holds a worker.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/runtime/outgoing_queue.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::devices {

// The limits of the listener, in one record that tests shrink.
struct AppListenerLimits {
  // From the connection's start to its header's line feed; silence counts.
  std::chrono::milliseconds header_deadline{5000};
  // From the header to a sorted request head (then the file service takes it).
  std::chrono::milliseconds sniff_deadline{5000};
  // Reading the upgrade request and answering it.
  std::chrono::milliseconds handshake_deadline{10000};
  // The pause after a wait for bytes that ended with nothing new to read (the wait itself is for
  // readiness, so this only keeps a socket that reports readiness wrongly from spinning).
  std::chrono::milliseconds peek_pause{5};
  // The pause after an accept failed for want of descriptors or memory.
  std::chrono::milliseconds accept_retry{250};
  std::size_t header_max = 4096;
  std::size_t sniff_max = 8192;
  std::size_t message_max = std::size_t{64} << 20;
  // The longest message before the connection paired or authenticated. The largest message a
  // device sends then is a pair or an auth: a few hundred bytes, and an auth may come in the URL
  // as up to 4096 bytes, so four times that leaves room for any escaping.
  std::size_t unauthenticated_message_max = std::size_t{16} << 10;
  // Connections still waiting for their header line. The gate writes its header as it connects,
  // so its connections leave this state within a moment; only silent strangers stay in it.
  std::size_t pending_max = 128;
  // Descriptors kept free for the UI pipe and the control socket (an accept there takes two, the
  // socket and its peer's pidfd, plus the files that checking the peer opens for a moment).
  std::size_t descriptor_reserve = 64;
  // The longest frame a device may send; a longer one ends the connection.
  std::size_t frame_max = std::size_t{16} << 20;
  // Bytes queued for one device and not yet written, past which a device that has read nothing
  // for `queue_stall` is cut off.
  std::size_t queue_cap = host::kOutgoingQueueCap;
  std::chrono::milliseconds queue_stall = host::kOutgoingQueueStall;
  // Times the stall; empty: the steady clock.
  host::OutgoingClock queue_clock;
};

AppListenerLimits& app_listener_limits();

// Binds 127.0.0.1 on a port the system picks, notes it as the core's app port, writes
// "app listener on 127.0.0.1:{port}" under "remote" and starts the accept loop on the runtime.
Expected<std::uint16_t> remote_app_listener_start(const std::shared_ptr<host::HostCore>& core);

}  // namespace pellora::devices
