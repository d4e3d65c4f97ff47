#pragma once
// The host's end of the keeper link: one KeeperClient per live link, shared by the host core, every
// hosted session and (weakly) the link thread. It keeps the routes that deliver each session's output,
// grid reports and exit, the requests that wait for the keeper's answer, and the meta text last sent
// for each session.
//
// Locks: "routes", "pending" and "meta" are separate and never held together; each is held only to
// look up, insert, remove or push into a channel that never blocks.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/model/channel.h"
#include "host/model/session_command.h"
#include "host/consoles/keeper_limits.h"
#include "platform/expected.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "wire/control.h"
#include "wire/keeper_frame.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

using wire::Bytes;
using wire::Control;
using wire::GridEpoch;

// ---- the outgoing queue of a link ----

// A Control that carries descriptors (an adopt's console): they go with the first byte of its
// frame. The item holds its own copies, closed once they are sent or the item is dropped.
struct ControlWithFds {
  Control message;
  std::shared_ptr<const std::vector<platform::UniqueFd>> fds;
};

// One message for the keeper: a Control, input bytes of a session, or a Control with descriptors.
using OutgoingItem = std::variant<Control, wire::KeeperData, ControlWithFds>;

namespace detail {
struct OutgoingCore {
  std::mutex mutex;
  std::deque<OutgoingItem> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // Set by close_and_wait: the writer writes what is queued, then closes the link; later sends are
  // dropped.
  bool closing = false;
  // Set once the writer has stopped (the link is closed) or will never run again.
  bool finished = false;
  std::condition_variable finished_changed;
  // Wakes the link's writer; set by the link thread while its runtime runs.
  std::function<void()> wake;
  // The link's socket while the writer runs, and whether the writer is parked with nothing queued
  // and nothing in flight: then a small frame is sent by the sender itself (see send_now).
  int socket_fd = -1;
  bool parked = false;

  // Sends the item straight to the socket without waiting, when the writer is parked and the frame
  // is small enough to go in one piece (a Unix socket takes such a frame whole or not at all). True
  // when it went out. Called with the mutex held.
  bool send_now_locked(const OutgoingItem& item);

  // Marks the writer as stopped and wakes whoever waits for it. Takes the mutex.
  void finish();
};
}  // namespace detail

// A sending end of the outgoing queue. Sends never block; after the link has ended they are dropped.
// The writer finishes once every sending end is gone.
class OutgoingSender {
 public:
  OutgoingSender() = default;
  explicit OutgoingSender(std::shared_ptr<detail::OutgoingCore> core);
  OutgoingSender(const OutgoingSender& other);
  OutgoingSender(OutgoingSender&& other) noexcept : core_(std::move(other.core_)) {}
  OutgoingSender& operator=(OutgoingSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~OutgoingSender() { reset(); }

  // False when the message was dropped (the link has ended or is closing).
  bool send(OutgoingItem item) const;
  void reset();
  // Lets the writer write what is queued and then close the link, whoever else still holds a
  // sending end; waits up to `timeout` for that. True when the link is closed (or was already).
  bool close_and_wait(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<detail::OutgoingCore> core_;
};

// What the handshake produced; never changes afterwards.
struct KeeperLink {
  std::string host_exe;
  std::vector<wire::SessionInfo> sessions;
  std::optional<std::uint32_t> app_pid;
  std::uint32_t protocol = 0;
  std::uint32_t host_pid = 0;
  OutgoingSender outgoing;
  // The keeper, pinned at connect, when its welcome names the pid its socket showed; null
  // otherwise. The only way to end it.
  std::shared_ptr<const platform::PidFd> host_process;
};

// ---- routes ----

// A grid change the keeper reported in a session's output.
struct GridChange {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const GridChange&) const = default;
};

// One item of a session's output channel.
using RouteOutput = std::variant<Bytes, GridChange>;

// What an attach receives once: the replay bytes and the grid epochs that came before them.
struct Replay {
  Bytes bytes;
  std::vector<GridEpoch> grids;
};

struct KeeperRoute {
  std::uint64_t token = 0;  // tells a route apart from a later one of the same id
  Sender<RouteOutput> output;
  Sender<HostedEnd> exit;      // empty once used
  Sender<Replay> replay;       // empty unless an attach waits for its replay
  std::vector<GridEpoch> grids;
  std::uint64_t routed = 0;  // output bytes sent on `output` so far
};

// ---- connect errors ----

enum class ConnectErrorKind { NotRunning, Busy, Other };

struct ConnectError {
  ConnectErrorKind kind = ConnectErrorKind::Other;
  std::string message;  // for Other: the error and its causes, each after ": "

  static ConnectError not_running() { return {ConnectErrorKind::NotRunning, {}}; }
  static ConnectError busy() { return {ConnectErrorKind::Busy, {}}; }
  static ConnectError other(std::string message) {
    return {ConnectErrorKind::Other, std::move(message)};
  }
  // "no terminal keeper is running", "the terminal keeper already has an app", or the message.
  std::string text() const;
};

// ---- the client ----

class KeeperClient {
 public:
  explicit KeeperClient(KeeperLimits limits);
  KeeperClient(const KeeperClient&) = delete;
  KeeperClient& operator=(const KeeperClient&) = delete;

  const KeeperLimits& limits() const { return limits_; }

  // The link; a client exists only once linked (aborts when it is not).
  const KeeperLink& link() const;
  bool linked() const { return linked_.load(std::memory_order_acquire); }
  // Stores the link; only the first call has an effect.
  void set_link(KeeperLink link);

  bool alive() const { return alive_.load(); }
  bool handing_off() const { return handing_off_.load(); }
  // From now on releasing or killing hosted sessions does not reach the keeper, and the loss of the
  // link is not logged: the sessions stay for the next host. One-way.
  void begin_handing_off() { handing_off_.store(true); }
  // Writes what is queued for the keeper (a handoffReady, say), then closes the link; waits up to
  // `timeout`. True when the link is closed. A host that hands over calls it before it exits, so
  // that nothing queued is lost with the process.
  bool flush_and_close(std::chrono::milliseconds timeout);

  // The host's hand-over, run on a thread of its own when the keeper asks for it (prepareHandoff).
  // keeper_link_register installs it for every link the host makes; a later call replaces it.
  void set_handoff_callback(std::function<void()> callback);

  // The core this client serves (given by keeper_link_register); empty before.
  void set_core(std::weak_ptr<host::HostCore> core);
  std::shared_ptr<host::HostCore> core() const;

  // ---- routes ----
  // A fresh route for `id` (replacing any of the same id) with new output and exit channels; the
  // route's token and the receiving ends.
  struct RouteEnds {
    std::uint64_t token = 0;
    Receiver<RouteOutput> output;
    Receiver<HostedEnd> exit;
  };
  RouteEnds register_route(const std::string& id, Sender<Replay> replay = {});
  // Removes the route of `id` when it is still the one with `token`, and the session's meta entry.
  void forget_session(const std::string& id, std::uint64_t token);
  bool has_route(const std::string& id);
  std::size_t route_count();

  // ---- requests ----
  std::uint64_t next_request_id() { return next_req_.fetch_add(1); }
  using Answer = Expected<std::optional<std::uint32_t>>;
  // Enters a waiting request.
  void pending_insert(std::uint64_t req, Sender<Answer> answer);
  // Gives a request up: true when it was still waiting (it is then remembered as abandoned with the
  // session id, so a late success is undone); false when its answer has already been sent.
  bool pending_abandon(std::uint64_t req, const std::string& id);
  void pending_remove(std::uint64_t req);
  std::size_t pending_count();

  // ---- meta ----
  void meta_store(const std::string& id, const std::string& meta);
  // Stores the text; true when it differs from the one stored for the id.
  bool meta_replace(const std::string& id, const std::string& meta);

  // ---- the link's two ends ----
  // Handles one frame from the keeper.
  void dispatch(wire::KeeperFrame frame);
  // The link has ended.
  void on_lost();

 private:
  const KeeperLimits limits_;

  std::atomic<bool> linked_{false};
  std::once_flag link_once_;
  std::optional<KeeperLink> link_;

  std::mutex routes_mutex_;  // "routes"
  std::map<std::string, KeeperRoute> routes_;
  std::uint64_t next_route_token_ = 1;

  std::mutex pending_mutex_;  // "pending"
  std::map<std::uint64_t, Sender<Answer>> pending_;
  std::map<std::uint64_t, std::string> abandoned_;  // request id -> session id

  std::mutex meta_mutex_;  // "meta"
  std::map<std::string, std::string> meta_;

  std::atomic<std::uint64_t> next_req_{1};
  std::atomic<bool> handing_off_{false};
  std::atomic<bool> alive_{true};

  std::mutex handoff_mutex_;
  std::function<void()> handoff_callback_;

  mutable std::mutex core_mutex_;
  std::weak_ptr<host::HostCore> core_;

  void on_spawned(const Control::Spawned& m);
};

// ---- one-way messages and queries ----

// Queues a message for the keeper; dropped silently once the link has ended.
void pty_client_send(KeeperClient& client, Control message);
// Sends SetMeta unless the same text was the last sent for the session.
void pty_client_set_meta(KeeperClient& client, const std::string& id, const std::string& meta);
// Sends Shutdown {killAll} and returns the keeper's pid at once.
std::uint32_t pty_client_shutdown_keeper(KeeperClient& client);
std::size_t pty_client_route_count(KeeperClient& client);
// No routes, no waiting request, and the keeper runs from a copy other than the current one.
bool pty_client_keeper_is_idle_stale(KeeperClient& client);
void pty_client_dispatch(KeeperClient& client, wire::KeeperFrame frame);
void pty_client_on_lost(KeeperClient& client);

// Whether `keeper_exe` is the copy of the configured keeper source (also true when no copy can be
// made). Remembered per source.
bool keeper_copy_is_current(const std::string& keeper_exe);

}  // namespace pellora::sessions
