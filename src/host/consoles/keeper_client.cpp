/*
 * Carries messages both ways between the host and the terminal keeper. Outgoing items share one
 * OutgoingCore: a small input frame may go straight to the socket, the rest queue for the link's
 * writer. Incoming frames go through dispatch, which looks up the session's route by id to pass on
 * output, grid changes or the exit, or settles a waiting spawn by its request number. Routes and
 * requests must be entered before their frames arrive, because a frame that matches none is
 * dropped. When the link ends, on_lost drops the routes and waiting requests, which closes their
 * channels.
 */
#include "host/consoles/keeper_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "common/latency_trace.h"
#include "keeper/host_files.h"

namespace pellora::sessions {

namespace {

constexpr std::string_view kTag = "pty-client";

void log(const std::string& line) { state::debug_log_echo(kTag, line); }

}  // namespace

// ---- config ----

namespace {
std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}
KeeperClientConfig& config_slot() {
  static KeeperClientConfig c;
  return c;
}
}  // namespace

// Returns a copy made under the lock, so a caller can go on using it while another thread sets a
// new config.
KeeperClientConfig keeper_client_config() {
  std::lock_guard lock(config_mutex());
  return config_slot();
}

void keeper_client_config_set(KeeperClientConfig config) {
  std::lock_guard lock(config_mutex());
  config_slot() = std::move(config);
}

// The mutex stays held while the copy is installed, so two callers with the same source install it
// once. A failed install is remembered too, as an empty path: it is not tried again for that
// source, and the answer stays true.
bool keeper_copy_is_current(const std::string& keeper_exe) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<std::string>> copies;  // source -> copy path
  const std::string source = keeper_client_config().keeper_source.string();
  std::optional<std::string> copy;
  {
    std::lock_guard lock(mutex);
    auto it = copies.find(source);
    if (it == copies.end()) {
      auto made = keeper::host_copy_install(source);
      std::optional<std::string> path;
      if (made) path = keeper::path_normalize_for_compare(made->path);
      it = copies.emplace(source, path).first;
    }
    copy = it->second;
  }
  if (!copy) return true;
  return *copy == keeper::path_normalize_for_compare(keeper_exe);
}

// ---- outgoing queue ----

OutgoingSender::OutgoingSender(std::shared_ptr<detail::OutgoingCore> core) : core_(std::move(core)) {
  // Each sender that holds a core counts once in `senders`. Copying adds one, while moving leaves
  // the count alone because the moved-from sender gives up its core and its reset then does
  // nothing.
  if (core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
}

OutgoingSender::OutgoingSender(const OutgoingSender& other) : core_(other.core_) {
  if (core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
}

void detail::OutgoingCore::finish() {
  {
    // The flag changes under the mutex so that close_and_wait cannot miss the notification between
    // testing `finished` and going to sleep.
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_changed.notify_all();
}

namespace detail {

// Frames up to this size fit one socket buffer of the link and are sent whole or not at all.
constexpr std::size_t kSendNowMaxBytes = 2048;

bool OutgoingCore::send_now_locked(const OutgoingItem& item) {
  // With anything queued, a direct send would overtake earlier items, so the item has to join the
  // queue.
  if (!parked || socket_fd < 0 || !items.empty()) return false;
  auto* data = std::get_if<wire::KeeperData>(&item);
  // Controls always take the queue. For input the id counts too: with a 36-byte id, 1996 bytes of
  // data make exactly 2048 and may go directly, while 1997 are queued.
  if (!data || data->bytes.size() + data->id.size() + 16 > kSendNowMaxBytes) return false;
  auto frame = wire::encode_keeper_data_frame(data->id, data->bytes);
  if (!frame) return false;
  for (;;) {
    // The caller holds the queue's mutex, so this must not block: MSG_DONTWAIT makes a full socket
    // fail at once. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could
    // end the process.
    ssize_t n = ::send(socket_fd, frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(frame->size())) return true;
    // Nothing went (full or failing): the writer sends the item and meets any failure itself.
    // A part of the frame never goes alone at this size; should it, the link can only end.
    if (n > 0) ::shutdown(socket_fd, SHUT_RDWR);
    return false;
  }
}

}  // namespace detail

bool OutgoingSender::send(OutgoingItem item) const {
  if (!core_) return false;
  // One lock covers the closing test, the direct send and the push, so items keep their order and
  // none slips in after closing is set. `wake` runs with this mutex held and therefore must not
  // take it. True means written to the socket or queued, not that the keeper has handled it.
  std::lock_guard lock(core_->mutex);
  if (core_->receiver_gone || core_->closing) return false;
  if (core_->send_now_locked(item)) {
    trace::latency_mark("host.link_written");
    return true;
  }
  core_->items.push_back(std::move(item));
  if (core_->wake) core_->wake();
  return true;
}

void OutgoingSender::reset() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    if (--core_->senders == 0 && core_->wake) core_->wake();
  }
  // The reference is dropped after the lock is released, since it may be the last one and would
  // destroy the mutex with the core.
  core_.reset();
}

bool OutgoingSender::close_and_wait(std::chrono::milliseconds timeout) const {
  if (!core_) return true;
  std::unique_lock lock(core_->mutex);
  core_->closing = true;
  if (core_->wake) core_->wake();
  // Waiting releases the mutex, which the writer needs to drain the queue and call finish. On a
  // timeout this returns false but `closing` stays set, so sends are still refused.
  return core_->finished_changed.wait_for(lock, timeout, [this] { return core_->finished; });
}

// ---- connect errors ----

std::string ConnectError::text() const {
  switch (kind) {
    case ConnectErrorKind::NotRunning:
      return "no terminal keeper is running";
    case ConnectErrorKind::Busy:
      return "the terminal keeper already has an app";
    case ConnectErrorKind::Other:
      break;
  }
  return message;
}

// ---- the client ----

KeeperClient::KeeperClient(KeeperLimits limits) : limits_(limits) {}

// The acquire load pairs with the release store in set_link: a thread that sees the flag also sees
// the whole link. As the link is stored only once, the reference stays valid without a lock for as
// long as the client lives.
const KeeperLink& KeeperClient::link() const {
  if (!linked_.load(std::memory_order_acquire)) {
    std::fputs("a client exists only once linked\n", stderr);
    std::abort();
  }
  return *link_;
}

void KeeperClient::set_link(KeeperLink link) {
  std::call_once(link_once_, [&] {
    link_ = std::move(link);
    linked_.store(true, std::memory_order_release);
  });
}

bool KeeperClient::flush_and_close(std::chrono::milliseconds timeout) {
  if (!linked()) return true;
  return link().outgoing.close_and_wait(timeout);
}

void KeeperClient::set_handoff_callback(std::function<void()> callback) {
  std::lock_guard lock(handoff_mutex_);
  handoff_callback_ = std::move(callback);
}

void KeeperClient::set_core(std::weak_ptr<host::HostCore> core) {
  std::lock_guard lock(core_mutex_);
  core_ = std::move(core);
}

std::shared_ptr<host::HostCore> KeeperClient::core() const {
  std::lock_guard lock(core_mutex_);
  return core_.lock();
}

// The token protects a newer route from its predecessor's cleanup. If an id is registered with
// token 1 and again with token 2, a later forget_session with token 1 finds 2 and changes nothing.
KeeperClient::RouteEnds KeeperClient::register_route(const std::string& id, Sender<Replay> replay) {
  auto [out_tx, out_rx] = make_channel<RouteOutput>();
  auto [exit_tx, exit_rx] = make_channel<HostedEnd>();
  KeeperRoute replaced;
  std::uint64_t token;
  {
    std::lock_guard lock(routes_mutex_);
    token = next_route_token_++;
    KeeperRoute& route = routes_[id];
    replaced = std::move(route);
    route = KeeperRoute{token, std::move(out_tx), std::move(exit_tx), std::move(replay), {}};
  }
  // The replaced route's channels close here, outside the lock.
  return RouteEnds{token, std::move(out_rx), std::move(exit_rx)};
}

void KeeperClient::forget_session(const std::string& id, std::uint64_t token) {
  std::optional<KeeperRoute> removed;
  {
    std::lock_guard lock(routes_mutex_);
    auto it = routes_.find(id);
    // Returning here also leaves the meta text alone, which by now belongs to the newer session of
    // this id.
    if (it == routes_.end() || it->second.token != token) return;
    // Moved out so that its channels close when the function returns, after both locks are
    // released.
    removed = std::move(it->second);
    routes_.erase(it);
  }
  std::lock_guard lock(meta_mutex_);
  meta_.erase(id);
}

bool KeeperClient::has_route(const std::string& id) {
  std::lock_guard lock(routes_mutex_);
  return routes_.count(id) != 0;
}

std::size_t KeeperClient::route_count() {
  std::lock_guard lock(routes_mutex_);
  return routes_.size();
}

// on_spawned ignores a number it does not know, so the entry must be in place before the request
// is sent.
void KeeperClient::pending_insert(std::uint64_t req, Sender<Answer> answer) {
  std::lock_guard lock(pending_mutex_);
  pending_[req] = std::move(answer);
}

// Both maps change under one lock, so on_spawned finds the request either waiting or abandoned,
// never in between. The result is also false once on_lost has taken the waiting entries.
bool KeeperClient::pending_abandon(std::uint64_t req, const std::string& id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(req);
  if (it == pending_.end()) return false;
  pending_.erase(it);
  abandoned_[req] = id;
  return true;
}

// Unlike pending_abandon this leaves no trace, so a late success for the request is ignored and
// its session is not ended.
void KeeperClient::pending_remove(std::uint64_t req) {
  std::lock_guard lock(pending_mutex_);
  pending_.erase(req);
}

std::size_t KeeperClient::pending_count() {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

void KeeperClient::meta_store(const std::string& id, const std::string& meta) {
  std::lock_guard lock(meta_mutex_);
  meta_[id] = meta;
}

// Comparing and storing under one lock means that of two threads bringing the same new text only
// one gets true.
bool KeeperClient::meta_replace(const std::string& id, const std::string& meta) {
  std::lock_guard lock(meta_mutex_);
  auto it = meta_.find(id);
  if (it != meta_.end() && it->second == meta) return false;
  meta_[id] = meta;
  return true;
}

void KeeperClient::on_spawned(const Control::Spawned& m) {
  std::optional<std::string> abandoned_id;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(m.req);
    if (it != pending_.end()) {
      // Answered under the lock, so a requester giving up at the same moment sees either a waiting
      // entry or an answer in its channel.
      if (m.error) {
        it->second.send(Answer(unexpected(*m.error)));
      } else {
        it->second.send(Answer(m.pid));
      }
      pending_.erase(it);
      return;
    }
    auto ab = abandoned_.find(m.req);
    if (ab == abandoned_.end()) return;
    // A late failure leaves no session to end, so only the abandoned entry is cleared.
    if (!m.error) abandoned_id = ab->second;
    abandoned_.erase(ab);
  }
  // A spawn the requester gave up on came through after all: end it, unless the id is in use again.
  if (!abandoned_id || has_route(*abandoned_id)) return;
  log(fmt::format("ending session {}: its spawn was answered after the host gave up", *abandoned_id));
  pty_client_send(*this, Control{Control::Kill{*abandoned_id}});
  pty_client_send(*this, Control{Control::Close{*abandoned_id}});
}

void KeeperClient::dispatch(wire::KeeperFrame frame) {
  if (auto* data = std::get_if<wire::KeeperData>(&frame)) {
    trace::latency_mark("host.link_read");
    Sender<Replay> waiter;
    Replay replay;
    {
      std::lock_guard lock(routes_mutex_);
      auto it = routes_.find(data->id);
      if (it == routes_.end()) return;
      KeeperRoute& route = it->second;
      // While an attach waits, a data frame is its replay: it is handed over whole with the grids
      // received before it, and is not counted in `routed`.
      if (!route.replay) {
        // Counted before the bytes are moved away, and under the lock that the exit branch reads
        // it with. Frames of 100 and 50 bytes followed by an exit give output_bytes 150.
        route.routed += data->bytes.size();
        route.output.send_or_take_directly(RouteOutput(std::move(data->bytes)));
        return;
      }
      waiter = std::move(route.replay);
      replay.grids = std::exchange(route.grids, {});
      replay.bytes = std::move(data->bytes);
      waiter.send(std::move(replay));
    }
    return;
  }
  auto* control = std::get_if<Control>(&frame);
  if (!control) return;  // BadFrame
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Control::Spawned>) {
          on_spawned(m);
        } else if constexpr (std::is_same_v<M, Control::Exited>) {
          Sender<HostedEnd> exit;
          HostedEnd end{m.code, 0};
          {
            std::lock_guard lock(routes_mutex_);
            auto it = routes_.find(m.id);
            if (it == routes_.end()) return;
            // Only the exit sender is taken; the route itself stays until it is forgotten,
            // replaced or the link is lost.
            exit = std::move(it->second.exit);
            it->second.exit = Sender<HostedEnd>();
            end.output_bytes = it->second.routed;
          }
          exit.send(end);
        } else if constexpr (std::is_same_v<M, Control::PrepareHandoff>) {
          log("the host asked this app to hand off");
          // Set before the callback starts, so sessions it releases already stay with the keeper.
          // This holds even when no callback is installed.
          begin_handing_off();
          std::function<void()> callback;
          {
            std::lock_guard lock(handoff_mutex_);
            callback = handoff_callback_;
          }
          // A thread of its own lets dispatch return and go on with further frames while the
          // hand-over runs. It is detached, so it works on its own copy of the callback.
          if (callback) std::thread([callback] {
            state::debug_set_thread_label("pellora-handoff");
            callback();
          }).detach();
        } else if constexpr (std::is_same_v<M, Control::Grids>) {
          std::lock_guard lock(routes_mutex_);
          auto it = routes_.find(m.id);
          // Grids matter only ahead of the replay, so they are dropped unless an attach still
          // waits. A second report replaces the first.
          if (it == routes_.end() || !it->second.replay) return;
          it->second.grids = std::move(m.grids);
        } else if constexpr (std::is_same_v<M, Control::Resized>) {
          std::lock_guard lock(routes_mutex_);
          auto it = routes_.find(m.id);
          if (it == routes_.end()) return;
          // Sent through the output channel so that the change keeps its place among the bytes
          // before and after it; it adds nothing to `routed`.
          it->second.output.send(RouteOutput(GridChange{m.cols, m.rows}));
        }
        // Everything else (welcome, busy, handoffStarted, refreshing, ...) is not for a linked app.
      },
      control->msg);
}

void KeeperClient::on_lost() {
  // Cleared before any channel closes, so whoever notices the closing already finds alive() false.
  alive_.store(false);
  if (!handing_off_.load()) log("lost the terminal keeper");
  std::map<std::string, KeeperRoute> routes;
  {
    std::lock_guard lock(routes_mutex_);
    // The map is emptied under the lock but destroyed outside it, as destroying the senders closes
    // their channels. Waiting requests below are treated the same way and end without an answer.
    routes.swap(routes_);
  }
  routes.clear();
  std::map<std::uint64_t, Sender<Answer>> pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending.swap(pending_);
  }
  pending.clear();
}

// ---- free functions ----

void pty_client_send(KeeperClient& client, Control message) {
  if (!client.linked()) return;
  client.link().outgoing.send(OutgoingItem(std::move(message)));
}

// Texts "a", "a", "b" for one session send two messages, as the repeat is stopped by meta_replace.
void pty_client_set_meta(KeeperClient& client, const std::string& id, const std::string& meta) {
  if (!client.meta_replace(id, meta)) return;
  pty_client_send(client, Control{Control::SetMeta{id, meta}});
}

// Needs a linked client: the send would merely be skipped without a link, but link() aborts. The
// pid comes from the handshake, so there is nothing to wait for.
std::uint32_t pty_client_shutdown_keeper(KeeperClient& client) {
  pty_client_send(client, Control{Control::Shutdown{true}});
  return client.link().host_pid;
}

std::size_t pty_client_route_count(KeeperClient& client) { return client.route_count(); }

// The counts are read under separate locks, so the result describes a moment that may have passed.
// The copy is checked last because the first check for a source installs it.
bool pty_client_keeper_is_idle_stale(KeeperClient& client) {
  if (client.route_count() != 0 || client.pending_count() != 0) return false;
  return !keeper_copy_is_current(client.link().host_exe);
}

void pty_client_dispatch(KeeperClient& client, wire::KeeperFrame frame) {
  client.dispatch(std::move(frame));
}

void pty_client_on_lost(KeeperClient& client) { client.on_lost(); }

}  // namespace pellora::sessions
