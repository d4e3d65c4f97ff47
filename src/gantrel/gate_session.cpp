// One SSH connection of the gate, on its own thread: key exchange, login, then the event loop that
// owns the libssh session and the app connections of its channels. Shell processes reach their
// channels through socketpairs only.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "gantrel/certificate.h"
#include "gantrel/fingerprint.h"
#include "gantrel/remote_shell.h"
#include "gantrel/gate_server.h"
#include "gantrel/tcp_listener.h"
#include "gantrel/ssh_wire.h"

namespace pellora::gantrel {
namespace {

constexpr std::int64_t kHandshakeMs = 15000;
constexpr std::int64_t kKeepAliveMs = 30000;
constexpr std::size_t kChannelBuffer = 64 * 1024;

std::mutex bind_mu;

}  // namespace

// One channel and the descriptor it is bridged to: the app's connection, or a shell's socketpair.
struct ChannelBridge {
  ssh_channel channel = nullptr;
  int fd = -1;                 // the app's connection, or this thread's end of the socketpair
  bool fd_in_event = false;
  bool eof_from_device = false;
  bool eof_to_device = false;
  bool closed = false;
  bool shut_to_worker = false;
  bool closed_after_failure = false;
  // Bytes taken from `fd` (or `err_fd`) that the device's window did not take yet. While any are
  // held the descriptor leaves the poll set, and the next window adjustment moves them on.
  std::string out_held, err_held;
  std::size_t out_sent = 0, err_sent = 0;
  ssh_channel_callbacks_struct callbacks{};
  // A session channel: its shell, once started.
  bool is_session = false;
  bool pty_wanted = false;
  std::string term;
  std::uint16_t cols = 80, rows = 24;
  bool started = false;
  ShellRun run;
  int err_fd = -1;
  bool err_in_event = false;
  bool err_eof = true;
  bool out_eof = false;
  struct Exit {
    std::atomic<bool> done{false};
    std::atomic<std::uint32_t> code{0};
  };
  std::shared_ptr<Exit> exit = std::make_shared<Exit>();
  std::int64_t exit_seen_ms = -1;
  int wake_fd = -1;
  void* owner = nullptr;  // the session that serves the channel
};

struct GateServer::Session {
  GateServer& gate;
  std::string via;
  std::string remote_ip;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  GateConn conn;
  bool authenticated = false;
  // Refused authentication requests so far; the one after the last allowed ends the connection.
  int auth_failures = 0;
  bool auth_spent = false;
  bool none_asked = false;
  std::int64_t handshake_deadline = 0;  // steady ms
  std::list<std::unique_ptr<ChannelBridge>> bridges;
  // The shells this login started, ended with it when it loses its right.
  LoginProcesses processes;
  std::shared_ptr<platform::UniqueFd> wake;
  // Some channel has device data waiting for room in its descriptor: poll again soon.
  bool backlog = false;

  Session(GateServer& g, std::string v) : gate(g), via(std::move(v)) {}

  // Counts one authentication request that is refused; one past the connection's attempts marks it
  // to be ended instead.
  void count_refusal() {
    if (auth_failures >= kAuthAttempts) auth_spent = true;
    else ++auth_failures;
  }

  // Where failed pairings are counted: the device's address on the LAN; on the overlay every
  // connection comes from the node on loopback, so the overlay is one source.
  std::string pairing_source() const { return via == "lan" ? "lan " + remote_ip : via; }

  // A failed pairing waits before its refusal goes out, longer with each failure from its source,
  // but never past the handshake's deadline.
  void slow_pairing_refusal() {
    std::int64_t delay = gate.pairing_failures_.record(pairing_source(), gate.clock_.steady_ms());
    std::int64_t left = handshake_deadline - gate.clock_.steady_ms();
    delay = std::min(delay, std::max<std::int64_t>(left, 0));
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }

  // One public-key request: refused unchecked once the connection has used up its attempts.
  int login(const char* user, ssh_key pubkey, char state) {
    if (auth_failures >= kAuthAttempts) {
      count_refusal();
      return SSH_AUTH_DENIED;
    }
    int answer = decide(user, pubkey, state);
    if (answer != SSH_AUTH_SUCCESS) count_refusal();
    return answer;
  }

  // The login step, asked in both states: the query ("would this key do?") and the signed login.
  int decide(const char* user, ssh_key pubkey, char state) {
    if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) return SSH_AUTH_DENIED;
    GateConn candidate;
    std::string blob = public_key_blob(pubkey);
    if (blob.empty()) return SSH_AUTH_DENIED;
    if (ssh_key_is_public(pubkey) && std::string_view(ssh_key_type_to_char(ssh_key_type(pubkey))).find("-cert-") !=
                                         std::string_view::npos) {
      auto cert = parse_certificate(blob);
      if (!cert) return SSH_AUTH_DENIED;
      candidate.key = fingerprint(cert->key_blob);
      candidate.public_key = authorized_key_line("ssh-ed25519", cert->key_blob);
      if (!gate.access_.authorized(candidate.key)) {
        // Through the overlay the address is the node's, not the device's: no source to check.
        auto login = gate.access_.check(*cert, via == "overlay" ? std::nullopt : std::optional(remote_ip));
        if (!login) return SSH_AUTH_DENIED;
        candidate.cert = std::move(*login);
      }
    } else {
      SshWireReader reader(blob);
      auto type = reader.string();
      if (!type) return SSH_AUTH_DENIED;
      candidate.key = fingerprint(blob);
      candidate.public_key = authorized_key_line(*type, blob);
      if (!gate.access_.authorized(candidate.key)) {
        std::string_view name = user != nullptr ? user : "";
        const bool pairing = name.substr(0, 5) == "pair+";
        std::string grant = pairing ? std::string(name.substr(5)) : std::string();
        if (!gate.access_.pairing_open(grant)) {
          if (pairing) slow_pairing_refusal();
          return SSH_AUTH_DENIED;
        }
        candidate.grant = std::move(grant);
      }
    }
    if (state == SSH_PUBLICKEY_STATE_VALID) {
      conn.key = std::move(candidate.key);
      conn.public_key = std::move(candidate.public_key);
      conn.grant = std::move(candidate.grant);
      conn.cert = std::move(candidate.cert);
      authenticated = true;
    }
    return SSH_AUTH_SUCCESS;
  }

  void refuse(ssh_message msg) {
    // libssh answers a refused open with code 1 and no text.
    ssh_message_reply_default(msg);
  }

  void open_channel(ssh_message msg) {
    int subtype = ssh_message_subtype(msg);
    std::string type;
    std::optional<DirectTcpip> request;
    if (subtype == SSH_CHANNEL_SESSION) {
      type = "session";
    } else if (subtype == SSH_CHANNEL_DIRECT_TCPIP) {
      type = "direct-tcpip";
      const char* host = ssh_message_channel_request_open_destination(msg);
      if (host != nullptr) request = DirectTcpip{host, static_cast<std::uint32_t>(ssh_message_channel_request_open_destination_port(msg))};
    } else {
      type = "other";
    }
    ChannelDecision decision = gate.open(conn, type, request);
    if (decision.route == ChannelRoute::app) {
      open_app(msg);
      return;
    }
    if (decision.route == ChannelRoute::session) {
      open_session(msg);
      return;
    }
    refuse(msg);
  }

  void open_app(ssh_message msg) {
    auto tcp = tcp_connect(gate.config_.app_address, std::chrono::milliseconds(5000));
    if (!tcp) return refuse(msg);
    std::string line = app_header_line(gate.app_header(conn));
    if (line.empty() ||
        ::send(tcp->get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return refuse(msg);
    }
    ssh_channel channel = ssh_message_channel_request_open_reply_accept(msg);
    if (channel == nullptr) return;
    // The app's connection is served here, on the session's own thread: a TCP socket half-closes
    // like the channel does, and no copier thread adds its hops to every round trip.
    auto bridge = std::make_unique<ChannelBridge>();
    bridge->channel = channel;
    bridge->fd = tcp->release();
    ::fcntl(bridge->fd, F_SETFL, ::fcntl(bridge->fd, F_GETFL) | O_NONBLOCK);
    ssh_callbacks_init(&bridge->callbacks);
    bridge->callbacks.userdata = bridge.get();
    bridge->callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                                                 void* user) -> int {
      auto* b = static_cast<ChannelBridge*>(user);
      if (is_stderr) return static_cast<int>(len);
      ssize_t n = ::send(b->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : static_cast<int>(len);
      return static_cast<int>(n);
    };
    bridge->callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* user) {
      static_cast<ChannelBridge*>(user)->eof_from_device = true;
    };
    bridge->callbacks.channel_close_function = [](ssh_session, ssh_channel, void* user) {
      auto* b = static_cast<ChannelBridge*>(user);
      b->eof_from_device = true;
      b->closed = true;
    };
    ssh_set_channel_callbacks(channel, &bridge->callbacks);
    bridges.push_back(std::move(bridge));
  }

  static int on_channel_fd(socket_t fd, int revents, void* user);
  static int on_err_fd(socket_t fd, int revents, void* user);
  static bool push_held(ChannelBridge* b, bool is_stderr);

  static bool connection_gone(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }

  void open_session(ssh_message msg) {
    ssh_channel channel = ssh_message_channel_request_open_reply_accept(msg);
    if (channel == nullptr) return;
    auto bridge = std::make_unique<ChannelBridge>();
    ChannelBridge* b = bridge.get();
    b->channel = channel;
    b->is_session = true;
    b->owner = this;
    b->wake_fd = conn.wake_fd;
    ssh_callbacks_init(&b->callbacks);
    b->callbacks.userdata = b;
    b->callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                                            void* user) -> int {
      auto* c = static_cast<ChannelBridge*>(user);
      if (is_stderr) return static_cast<int>(len);
      if (c->fd < 0) return static_cast<int>(len);  // nothing runs yet: the input is dropped
      ssize_t n = ::send(c->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : static_cast<int>(len);
      return static_cast<int>(n);
    };
    b->callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* user) {
      static_cast<ChannelBridge*>(user)->eof_from_device = true;
    };
    b->callbacks.channel_close_function = [](ssh_session, ssh_channel, void* user) {
      auto* c = static_cast<ChannelBridge*>(user);
      c->eof_from_device = true;
      c->closed = true;
    };
    b->callbacks.channel_pty_request_function = [](ssh_session, ssh_channel, const char* term, int cols, int rows, int,
                                                   int, void* user) -> int {
      auto* c = static_cast<ChannelBridge*>(user);
      if (cols > 0 && rows > 0) {
        c->cols = static_cast<std::uint16_t>(cols);
        c->rows = static_cast<std::uint16_t>(rows);
      }
      c->term = term != nullptr ? term : "";
      c->pty_wanted = true;
      return 0;
    };
    b->callbacks.channel_pty_window_change_function = [](ssh_session, ssh_channel, int cols, int rows, int, int,
                                                         void* user) -> int {
      auto* c = static_cast<ChannelBridge*>(user);
      c->cols = static_cast<std::uint16_t>(static_cast<std::uint32_t>(cols) & 0xffff);
      c->rows = static_cast<std::uint16_t>(static_cast<std::uint32_t>(rows) & 0xffff);
      if (c->run.resize) c->run.resize(c->cols, c->rows);
      return 0;
    };
    b->callbacks.channel_shell_request_function = [](ssh_session, ssh_channel, void* user) -> int {
      return static_cast<GateServer::Session*>(static_cast<ChannelBridge*>(user)->owner)->start_shell(static_cast<ChannelBridge*>(user), "");
    };
    b->callbacks.channel_exec_request_function = [](ssh_session, ssh_channel, const char* command, void* user) -> int {
      std::string text = command != nullptr ? command : "";
      if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return -1;
      return static_cast<GateServer::Session*>(static_cast<ChannelBridge*>(user)->owner)->start_shell(static_cast<ChannelBridge*>(user), text);
    };
    ssh_set_channel_callbacks(channel, &b->callbacks);
    bridges.push_back(std::move(bridge));
  }

  // 0 when the process started, -1 (the request fails) otherwise.
  int start_shell(ChannelBridge* b, const std::string& command) {
    if (b->started) return -1;
    auto exit = b->exit;
    auto wake_owner = wake;
    auto on_exit = [exit, wake_owner](std::uint32_t code) {
      exit->code = code;
      exit->done = true;
      std::uint64_t one = 1;
      if (::write(wake_owner->get(), &one, sizeof one) < 0) {
        // A full counter already wakes the session.
      }
    };
    auto run = b->pty_wanted ? start_console(command, b->term, b->cols, b->rows, on_exit) : start_piped(command, on_exit);
    if (!run) {
      b->closed_after_failure = true;
      return -1;
    }
    b->started = true;
    b->run = std::move(*run);
    processes.add(b->run.leader);
    b->fd = b->run.io.release();
    ::fcntl(b->fd, F_SETFL, ::fcntl(b->fd, F_GETFL) | O_NONBLOCK);
    if (b->run.err) {
      b->err_fd = b->run.err.release();
      b->err_eof = false;
    }
    return 0;
  }

  void retire(ChannelBridge* b) {
    if (b->fd_in_event) ssh_event_remove_fd(event, b->fd);
    if (b->err_in_event) ssh_event_remove_fd(event, b->err_fd);
    if (b->fd >= 0) ::close(b->fd);
    if (b->err_fd >= 0) ::close(b->err_fd);
    b->fd = b->err_fd = -1;
    b->fd_in_event = b->err_in_event = false;
  }

  // Moves buffered device data into the descriptor, half-closes it after the device's EOF, sends
  // a shell's exit status, and retires finished channels.
  void settle_bridges(std::int64_t now) {
    backlog = false;
    for (auto it = bridges.begin(); it != bridges.end();) {
      ChannelBridge* b = it->get();
      // Output held for the device's window goes first; its descriptor rejoins the poll set below.
      if (!b->out_held.empty()) push_held(b, false);
      if (!b->err_held.empty()) push_held(b, true);
      // Device data that libssh holds goes on as far as the descriptor takes it now.
      while (b->fd >= 0 && !b->closed) {
        int avail = ssh_channel_poll(b->channel, 0);
        if (avail <= 0) break;
        pollfd p{b->fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) {
          backlog = true;
          break;
        }
        char buf[kChannelBuffer];
        int want = std::min<int>(avail, static_cast<int>(sizeof buf));
        int n = ssh_channel_read_nonblocking(b->channel, buf, static_cast<uint32_t>(want), 0);
        if (n <= 0) break;
        int done = 0;
        while (done < n) {
          ssize_t w = ::send(b->fd, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
          if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd q{b->fd, POLLOUT, 0};
            ::poll(&q, 1, 10);
            continue;
          }
          if (w <= 0) break;
          done += static_cast<int>(w);
        }
        if (done < n) break;
      }
      bool drained = b->closed || ssh_channel_poll(b->channel, 0) <= 0;
      if (b->fd >= 0 && b->eof_from_device && drained && !b->shut_to_worker) {
        ::shutdown(b->fd, SHUT_WR);
        b->shut_to_worker = true;
      }
      bool finished = false;
      if (b->is_session) {
        if (b->closed) {
          if (b->started && b->run.abandon) b->run.abandon();
          finished = true;
        } else if (b->closed_after_failure) {
          finished = true;
        } else if (b->exit->done) {
          if (b->exit_seen_ms < 0) b->exit_seen_ms = now;
          if ((b->out_eof && b->err_eof) || now - b->exit_seen_ms >= 2000) {
            ssh_channel_request_send_exit_status(b->channel, static_cast<int>(b->exit->code.load()));
            ssh_channel_send_eof(b->channel);
            finished = true;
          }
        }
      } else {
        // Both directions ended, or the app's side is gone altogether: its connection was reset, as
        // a close without a half-close does once the device's bytes reach it.
        finished = b->closed || (b->eof_to_device && (b->shut_to_worker || connection_gone(b->fd)));
      }
      if (finished) {
        retire(b);
        if (!b->closed) ssh_channel_close(b->channel);
        ssh_channel_free(b->channel);
        it = bridges.erase(it);
        continue;
      }
      ++it;
    }
    // A descriptor is polled while it has not ended and nothing read from it waits for the window.
    for (auto& owned : bridges) {
      ChannelBridge* b = owned.get();
      bool want = b->fd >= 0 && !b->eof_to_device && !b->out_eof && b->out_held.empty();
      if (want && !b->fd_in_event) ssh_event_add_fd(event, b->fd, POLLIN, on_channel_fd, b);
      if (!want && b->fd_in_event) ssh_event_remove_fd(event, b->fd);
      b->fd_in_event = want;
      bool want_err = b->err_fd >= 0 && !b->err_eof && b->err_held.empty();
      if (want_err && !b->err_in_event) ssh_event_add_fd(event, b->err_fd, POLLIN, on_err_fd, b);
      if (!want_err && b->err_in_event) ssh_event_remove_fd(event, b->err_fd);
      b->err_in_event = want_err;
    }
  }
};

// Hands held bytes to the channel as far as the device's window reaches, without waiting: a
// blocking write would poll the session from inside a poll callback, and a write made while a
// non-blocking read runs returns short. False while bytes are still held.
bool GateServer::Session::push_held(ChannelBridge* b, bool is_stderr) {
  std::string& held = is_stderr ? b->err_held : b->out_held;
  std::size_t& sent = is_stderr ? b->err_sent : b->out_sent;
  while (sent < held.size()) {
    if (b->closed || b->eof_to_device) {
      sent = held.size();  // nobody takes them any more
      break;
    }
    std::uint32_t room = ssh_channel_window_size(b->channel);
    if (room == 0) return false;
    auto len = static_cast<std::uint32_t>(std::min<std::size_t>(room, held.size() - sent));
    ssh_session session = ssh_channel_get_session(b->channel);
    int blocking = ssh_is_blocking(session);
    ssh_set_blocking(session, 0);
    int n = is_stderr ? ssh_channel_write_stderr(b->channel, held.data() + sent, len)
                      : ssh_channel_write(b->channel, held.data() + sent, len);
    ssh_set_blocking(session, blocking);
    if (n == SSH_ERROR) {
      b->eof_to_device = true;  // the channel is gone; its fds are retired with it
      sent = held.size();
      break;
    }
    if (n == 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  held.clear();
  sent = 0;
  return true;
}

int GateServer::Session::on_err_fd(socket_t fd, int revents, void* user) {
  auto* b = static_cast<ChannelBridge*>(user);
  if (b->err_eof || !b->err_held.empty() || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) return 0;
  char buf[kChannelBuffer];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (n <= 0) {
    b->err_eof = true;
    return 0;
  }
  if (b->closed) return 0;
  b->err_held.assign(buf, static_cast<std::size_t>(n));
  push_held(b, true);
  return 0;
}

int GateServer::Session::on_channel_fd(socket_t fd, int revents, void* user) {
  auto* b = static_cast<ChannelBridge*>(user);
  if (b->eof_to_device || b->out_eof || !b->out_held.empty()) return 0;
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return 0;
  char buf[kChannelBuffer];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (n <= 0) {
    if (b->is_session) {
      b->out_eof = true;  // the exit status goes first, then the EOF
      return 0;
    }
    b->eof_to_device = true;
    if (!b->closed) ssh_channel_send_eof(b->channel);
    return 0;
  }
  if (b->closed) return 0;
  b->out_held.assign(buf, static_cast<std::size_t>(n));
  push_held(b, false);
  return 0;
}

void GateServer::handle(int fd, std::string via, std::string source) {
  set_keep_alive(fd);
  auto hs = std::make_shared<Handshake>(Handshake{fd, clock_.steady_ms() + kHandshakeMs, false});
  {
    std::lock_guard lock(handshakes_mu_);
    handshakes_.insert(hs);
  }
  auto end_handshake = [&] {
    {
      std::lock_guard lock(handshakes_mu_);
      hs->done = true;
      handshakes_.erase(hs);
    }
    pre_login_.give_back(via, source);
  };

  Session s(*this, via);
  s.conn.via = via;
  s.remote_ip = source;
  s.handshake_deadline = hs->deadline;

  ssh_session session = ssh_new();
  s.session = session;
  int rc;
  {
    // One bind serves every connection: it owns the host key it was given.
    std::lock_guard lock(bind_mu);
    static ssh_bind bind = [this] {
      ssh_bind b = ssh_bind_new();
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_BANNER, "PelloraGate");
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, host_key_.release());
      return b;
    }();
    rc = ssh_bind_accept_fd(bind, session, fd);
  }
  // The session owns the fd from here; the bind's copy of the host key is released with the bind.
  if (rc != SSH_OK) {
    end_handshake();
    ssh_free(session);
    ::close(fd);
    return;
  }
  ssh_server_callbacks_struct server_cb{};
  ssh_callbacks_init(&server_cb);
  server_cb.userdata = &s;
  server_cb.auth_pubkey_function = [](ssh_session, const char* user, struct ssh_key_struct* pubkey,
                                      char state, void* data) -> int {
    return static_cast<Session*>(data)->login(user, pubkey, state);
  };
  ssh_set_server_callbacks(session, &server_cb);
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY);
  ssh_set_message_callback(
      session,
      [](ssh_session, ssh_message msg, void* data) -> int {
        auto* self = static_cast<Session*>(data);
        int type = ssh_message_type(msg);
        if (type == SSH_REQUEST_CHANNEL_OPEN && self->authenticated) {
          self->open_channel(msg);
          return 0;
        }
        // Every other method is refused and counts as an attempt; only a client's first "none",
        // which asks for the methods on offer, is free.
        if (type == SSH_REQUEST_AUTH && !self->authenticated) {
          const bool first_none = ssh_message_subtype(msg) == SSH_AUTH_METHOD_NONE && !self->none_asked;
          if (ssh_message_subtype(msg) == SSH_AUTH_METHOD_NONE) self->none_asked = true;
          if (!first_none) self->count_refusal();
        }
        return 1;  // the default answer: a refusal
      },
      &s);

  ssh_counter_struct received{};
  ssh_counter_struct sent{};
  ssh_set_counters(session, &sent, &received);

  bool ok = ssh_handle_key_exchange(session) == SSH_OK;
  s.event = ssh_event_new();
  if (ok) ok = ssh_event_add_session(s.event, session) == SSH_OK;
  while (ok && !s.authenticated) {
    {
      std::lock_guard lock(handshakes_mu_);
      if (hs->done) ok = false;
    }
    if (!ok) break;
    if (ssh_event_dopoll(s.event, 100) == SSH_ERROR) ok = false;
    if (s.auth_spent) ok = false;
  }
  end_handshake();
  if (!ok) {
    ssh_event_remove_session(s.event, session);
    ssh_event_free(s.event);
    ssh_disconnect(session);
    ssh_free(session);
    return;
  }

  // Shared with the shells' exit threads, which may outlive the connection.
  auto wake_owner = std::make_shared<platform::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const platform::UniqueFd& wake = *wake_owner;
  s.wake = wake_owner;
  s.conn.wake_fd = wake.get();
  s.conn.opened_ms = clock_.now_ms();
  ssh_event_add_fd(
      s.event, wake.get(), POLLIN,
      [](socket_t fd, int, void*) -> int {
        std::uint64_t v;
        while (::read(fd, &v, sizeof v) > 0) {
        }
        return 0;
      },
      nullptr);
  track(&s.conn, true);

  std::int64_t next_keepalive = clock_.steady_ms() + kKeepAliveMs;
  std::uint64_t packets_at_keepalive = 0;
  bool keepalive_waiting = false;
  while (!s.conn.close_requested) {
    if (ssh_event_dopoll(s.event, s.backlog ? 2 : 100) == SSH_ERROR) break;
    if (!ssh_is_connected(session)) break;
    std::int64_t now = clock_.steady_ms();
    s.settle_bridges(now);
    if (now >= next_keepalive) {
      if (keepalive_waiting && received.in_packets == packets_at_keepalive) break;
      packets_at_keepalive = received.in_packets;
      keepalive_waiting = true;
      // Sent without waiting: any packet that arrives later counts as the answer.
      ssh_set_blocking(session, 0);
      ssh_send_keepalive(session);
      ssh_set_blocking(session, 1);
      next_keepalive = now + kKeepAliveMs;
    } else if (keepalive_waiting && received.in_packets != packets_at_keepalive) {
      keepalive_waiting = false;
    }
  }

  track(&s.conn, false);
  // Only the sweep asks a login to close: it lost its right.
  const bool revoked = s.conn.close_requested;
  for (auto& b : s.bridges) {
    if (b->is_session && b->started && b->run.abandon) b->run.abandon();
    s.retire(b.get());
    ssh_channel_free(b->channel);
  }
  s.bridges.clear();
  ssh_event_remove_fd(s.event, wake.get());
  ssh_event_remove_session(s.event, session);
  ssh_event_free(s.event);
  ssh_disconnect(session);
  ssh_free(session);
  // After the connection's descriptors are given back: at the descriptor limit the look at /proc
  // needs them.
  if (revoked) s.processes.hang_up();
}

}  // namespace pellora::gantrel
