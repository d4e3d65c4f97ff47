/*
 * Accepts connections on two listeners and decides what each login may do. run starts one detached
 * thread per listener and one for timers; serve then hands each admitted connection to a thread of
 * its own. Rights are looked up anew in access_ whenever a channel opens and at each sweep, so a
 * change in the state folder reaches logins already open. mu_ guards the set of live connections
 * and handshakes_mu_ the pending handshakes, since the timer thread walks both.
 */
#include "gantrel/gate_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gantrel/fingerprint.h"
#include "gantrel/log_line.h"
#include "gantrel/modes.h"

namespace pellora::gantrel {

GateServer::GateServer(GateConfig config, SshKey host_key, GateClock& clock)
    : config_(std::move(config)), host_key_(std::move(host_key)),
      host_key_fingerprint_(fingerprint(public_key_blob(host_key_.get()))), clock_(clock),
      access_(config_.state_dir, clock) {}

GateServer::~GateServer() { stopping_ = true; }

// The key lists come first, so a pairing login keeps its right after its grant closes, provided
// its key was listed by then. A login with neither certificate nor grant loses its right once its
// key is in neither list.
bool GateServer::allowed(const GateConn& conn) {
  if (access_.authorized(conn.key)) return true;
  if (conn.cert) return !conn.cert->authority.empty() && access_.authority(conn.cert->authority);
  if (!conn.grant.empty()) return access_.pairing_open(conn.grant);
  return false;
}

ChannelDecision GateServer::open(const GateConn& conn, std::string_view type, const std::optional<DirectTcpip>& request) {
  if (!allowed(conn)) return {ChannelRoute::refuse, kOpenAdministrativelyProhibited, "this key is no longer authorized"};
  if (type == "session") {
    // Shells are for paired keys only: pairing and certificate-only logins are turned away.
    if (!access_.authorized(conn.key)) return {ChannelRoute::refuse, kOpenAdministrativelyProhibited, "pair first"};
    return {ChannelRoute::session, 0, {}};
  }
  if (type == "direct-tcpip") {
    if (!request) return {ChannelRoute::refuse, kOpenConnectFailed, "malformed forwarding request"};
    // The requested port is not looked at; the name alone selects the app.
    if (request->host == kAppHostName) return {ChannelRoute::app, 0, {}};
    return {ChannelRoute::refuse, kOpenConnectFailed, "that port is not bridged"};
  }
  return {ChannelRoute::refuse, kOpenUnknownChannelType, "only port forwarding and a shell are offered"};
}

AppHeader GateServer::app_header(const GateConn& conn) {
  AppHeader h;
  h.secret = config_.secret;
  h.key = conn.key;
  h.public_key = conn.public_key;
  h.via = conn.via;
  // Asked now, not remembered from login: a device whose key was listed since then is no longer
  // announced as pairing.
  if (!access_.authorized(conn.key)) {
    h.pairing = true;
    h.certificate = conn.cert;
  }
  return h;
}

void GateServer::track(GateConn* conn, bool add) {
  std::lock_guard lock(mu_);
  if (add) conns_.insert(conn);
  else conns_.erase(conn);
}

std::size_t GateServer::live_connections() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void GateServer::revoke_now() {
  std::vector<GateConn*> copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(conns_.begin(), conns_.end());
  }
  // A connection leaves the set only on its own thread after taking mu_, and its record lives
  // until then; the close request below is made under the lock to keep it alive.
  for (GateConn* conn : copy) {
    if (conn->close_requested) continue;
    if (allowed(*conn)) continue;
    std::lock_guard lock(mu_);
    if (conns_.count(conn) == 0) continue;
    log_line(fmt::format("gate: closing {} ({}): no longer authorized", conn->key, conn->via));
    // Set before the write, because the thread that the eventfd wakes tests this flag to leave its
    // loop.
    conn->close_requested = true;
    std::uint64_t one = 1;
    if (::write(conn->wake_fd, &one, sizeof one) < 0) {
      // The eventfd cannot overflow with single increments; nothing to do.
    }
  }
}

void GateServer::timers() {
  std::int64_t next_sweep = clock_.steady_ms() + 500;
  while (!stopping_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::int64_t now = clock_.steady_ms();
    {
      std::lock_guard lock(handshakes_mu_);
      for (const auto& h : handshakes_) {
        // Only shut down, not closed: the descriptor belongs to the connection's thread, whose
        // pending reads then end, and which also checks done while it waits for the login.
        if (!h->done && now >= h->deadline) {
          h->done = true;
          ::shutdown(h->fd, SHUT_RDWR);
        }
      }
    }
    if (now >= next_sweep) {
      next_sweep = now + 500;
      revoke_now();
    }
  }
}

void GateServer::serve(int listen_fd, std::string via) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // At the descriptor limit the waiting connection would make accept fail again at once, so
        // the pause keeps this loop from spinning.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      throw std::runtime_error(fmt::format("accept tcp: {}", std::strerror(errno)));
    }
    // Past the bounds on connections that have not logged in, refused before any byte is sent.
    std::string source = peer_ip(fd);
    if (!pre_login_.take(via, source)) {
      ::close(fd);
      continue;
    }
    try {
      std::thread([this, fd, via, source] { handle(fd, via, source); }).detach();
    } catch (...) {
      // Normally handle returns the slot when the login phase ends; with no thread started it must
      // be returned here or it would stay taken.
      pre_login_.give_back(via, source);
      ::close(fd);  // only this connection is lost
    }
  }
}

std::string GateServer::run(Listener lan, Listener overlay) {
  // Both listener threads may fail, but a promise takes one value: set lets the first error
  // through and drops the second.
  struct Result {
    std::mutex mu;
    std::promise<std::string> promise;
    bool set = false;
    void finish(std::string text) {
      std::lock_guard lock(mu);
      if (set) return;
      set = true;
      promise.set_value(std::move(text));
    }
  };
  auto result = std::make_shared<Result>();
  auto future = result->promise.get_future();
  // Released because the serving threads are detached and may still accept after run has returned.
  int lan_fd = lan.fd.release(), overlay_fd = overlay.fd.release();
  std::thread([this] { timers(); }).detach();
  for (auto [fd, via] : {std::pair{lan_fd, "lan"}, std::pair{overlay_fd, "overlay"}}) {
    std::thread([this, result, fd = fd, via = std::string(via)] {
      try {
        serve(fd, via);
      } catch (const std::exception& e) {
        result->finish(e.what());
      }
    }).detach();
  }
  return future.get();
}

}  // namespace pellora::gantrel
