#include "host/devices/app_listener.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/devices/device_intake.h"
#include "host/devices/device_registry.h"
#include "host/devices/frame_limit.h"
#include "host/remote/device_query.h"
#include "host/remote/gate_header.h"
#include "host/remote/message_kind.h"
#include "host/remote/outgoing_frame.h"
#include "host/remote/remote_clients.h"
#include "host/runtime/host_rt.h"
#include "host/runtime/outgoing_queue.h"
#include "host/store/state_file.h"
#include "platform/descriptor_limit.h"
#include "wire/utf8.h"

namespace pellora::devices {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using host::HostCore;
using Clock = std::chrono::steady_clock;

namespace {

// The texts waiting for one connection: the host's outgoing queue over serialised messages.
using DeviceSender = host::OutgoingSender<std::string>;
using DeviceReceiver = host::OutgoingReceiver<std::string>;

using WsStream = websocket::stream<FrameLimitStream<beast::tcp_stream>>;

struct Connection {
  Connection(std::shared_ptr<HostCore> c, WsStream s) : core(std::move(c)), ws(std::move(s)) {}
  std::shared_ptr<HostCore> core;
  WsStream ws;
  // A sending end kept to end the queue with the connection.
  DeviceSender outgoing;
  std::string client_id;
  bool deflate = false;
  Clock::time_point start;
};

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// One connection that has not yet shown a header line, as the listener's list of them holds it.
// Set and read on the connection's strand only: `socket` while the connection waits for its header,
// `pushed_out` once a newer connection took its place.
struct PendingConnection {
  asio::any_io_executor executor;
  tcp::socket* socket = nullptr;
  bool pushed_out = false;
};

// The connections waiting for their header, in the order they were accepted. When the list is
// full, a new one pushes out the oldest: a silent stranger cannot hold the listener's place
// against the gate, whose connections bring their header at once.
class PendingConnections {
 public:
  std::shared_ptr<PendingConnection> add(asio::any_io_executor executor, std::size_t max) {
    auto entry = std::make_shared<PendingConnection>();
    entry->executor = std::move(executor);
    std::shared_ptr<PendingConnection> oldest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (max > 0 && entries_.size() >= max) {
        oldest = std::move(entries_.front());
        entries_.pop_front();
      }
      entries_.push_back(entry);
    }
    if (oldest) {
      asio::post(oldest->executor, [oldest] {
        oldest->pushed_out = true;
        if (oldest->socket == nullptr) return;
        boost::system::error_code ec;
        oldest->socket->cancel(ec);
      });
    }
    return entry;
  }

  // Called on the connection's strand when it stops waiting for its header.
  void remove(const std::shared_ptr<PendingConnection>& entry) {
    entry->socket = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(entries_.begin(), entries_.end(), entry);
    if (it != entries_.end()) entries_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<PendingConnection>> entries_;
};

// The socket reports itself readable only once it holds `bytes` bytes (or ended, or failed).
void set_low_water(tcp::socket& socket, std::size_t bytes) {
  const int value = static_cast<int>(std::max<std::size_t>(bytes, 1));
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
}

// Waits, without polling, until the socket holds at least `bytes` unread bytes, the peer ended or
// the socket failed; false when the deadline passed first or the wait was cancelled (a connection
// pushed out of the pending list). The socket's low-water mark is back at one byte afterwards.
asio::awaitable<bool> wait_for_bytes(tcp::socket& socket, std::size_t bytes,
                                     Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return false;
  set_low_water(socket, bytes);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  // The timer's handler may run after this frame is gone; it touches the socket only while the
  // wait is still on (both run on the connection's strand).
  auto waiting = std::make_shared<bool>(true);
  timer.async_wait([waiting, &socket](const boost::system::error_code& ec) {
    if (ec || !*waiting) return;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  boost::system::error_code ec;
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  *waiting = false;
  timer.cancel();
  set_low_water(socket, 1);
  co_return !ec;
}

// Reads the header line and consumes exactly it; none on silence past the deadline, an overlong
// line, an error, the peer's end or the connection being pushed out.
asio::awaitable<std::optional<std::string>> read_header_line(tcp::socket& socket,
                                                             Clock::time_point start,
                                                             const PendingConnection& pending) {
  const AppListenerLimits limits = app_listener_limits();
  const auto deadline = start + limits.header_deadline;
  std::string buf(limits.header_max, '\0');
  std::size_t seen = 0;
  bool woken = false;
  for (;;) {
    if (pending.pushed_out) co_return std::nullopt;
    boost::system::error_code ec;
    std::size_t n = socket.receive(asio::buffer(buf), tcp::socket::message_peek, ec);
    if (ec && !would_block(ec)) co_return std::nullopt;
    if (!ec && n == 0) co_return std::nullopt;
    if (ec) n = 0;
    const auto lf = std::string_view(buf.data(), n).find('\n');
    if (lf != std::string_view::npos) {
      std::string line(lf + 1, '\0');
      const std::size_t got = socket.receive(asio::buffer(line), 0, ec);
      if (ec || got != line.size()) co_return std::nullopt;
      co_return line;
    }
    if (n >= limits.header_max) co_return std::nullopt;
    // A readiness report that brought nothing new waits a moment before the next wait.
    if (woken && n <= seen) co_await pause(limits.peek_pause);
    seen = n;
    woken = co_await wait_for_bytes(socket, n + 1, deadline);
    if (!woken) co_return std::nullopt;
  }
}

std::string ascii_lower(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether the request head, peeked and left unread, asks for a WebSocket.
asio::awaitable<bool> sniff_upgrade(tcp::socket& socket) {
  const AppListenerLimits limits = app_listener_limits();
  const auto deadline = Clock::now() + limits.sniff_deadline;
  std::string buf(limits.sniff_max, '\0');
  std::size_t seen = 0;
  bool woken = false;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = socket.receive(asio::buffer(buf), tcp::socket::message_peek, ec);
    if (ec && !would_block(ec)) co_return false;
    if (!ec && n == 0) co_return false;
    if (ec) n = 0;
    if (n > seen) {
      seen = n;
      const std::string lower = ascii_lower(std::string_view(buf.data(), n));
      if (lower.find("upgrade: websocket") != std::string::npos) co_return true;
      if (lower.find("\r\n\r\n") != std::string::npos || lower.find("\n\n") != std::string::npos ||
          n >= limits.sniff_max) {
        co_return false;
      }
    } else if (woken) {
      co_await pause(limits.peek_pause);
    }
    woken = co_await wait_for_bytes(socket, seen + 1, deadline);
    if (!woken) co_return false;
  }
}

void answer_not_found(int fd) {
  static constexpr std::string_view kNotFound =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::size_t off = 0;
  while (off < kNotFound.size()) {
    const ssize_t n = ::write(fd, kNotFound.data() + off, kNotFound.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Hands the socket, its request unread, to the file service on the blocking pool.
void file_road(const std::shared_ptr<HostCore>& core, tcp::socket socket,
               const state::GateIdentity& identity) {
  std::optional<std::string> device_id = gate_header_paired_device(*core, identity);
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (ec || fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  state::rt_spawn_blocking([core, fd, device_id = std::move(device_id)] {
    if (core->devices.file_road) {
      core->devices.file_road(*core, fd, device_id);
    } else {
      answer_not_found(fd);
    }
  }).detach();
}

asio::awaitable<void> write_loop(std::shared_ptr<Connection> c, DeviceReceiver queue) {
  // The device reads as long as bytes of a frame go, long before the whole frame has.
  c->ws.next_layer().on_written(queue.progress_reporter());
  for (;;) {
    std::vector<host::OutgoingItem<std::string>> batch = co_await queue.next();
    if (batch.empty()) break;
    for (auto& item : batch) {
      std::string& text = item.bytes;
      const std::size_t size = text.size();
      const std::optional<std::string_view> kind =
          remote::remote_message_kind_is(text, {"auth.accepted", "session.buffer"});
      remote::OutgoingFrame frame = remote::remote_encode_outgoing(std::move(text), c->deflate);
      const Clock::time_point writing = Clock::now();
      c->ws.binary(frame.binary);
      boost::system::error_code ec;
      co_await c->ws.async_write(asio::buffer(frame.payload),
                                 asio::redirect_error(asio::use_awaitable, ec));
      queue.written(size);
      if (ec) {
        beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
      if (kind) {
        state::debug_log("remote",
                         fmt::format("sent client={} kind={} bytes={} wire={} write_ms={} since_open_ms={}",
                                     c->client_id, *kind, size, frame.payload.size(),
                                     ms_since(writing), ms_since(c->start)));
      }
    }
  }
  // A close request: what was queued before it has gone; then the close frame.
  if (queue.close_asked()) {
    boost::system::error_code ec;
    co_await c->ws.async_close(websocket::close_reason{},
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Whether the connection paired or authenticated: its registry entry has a device.
bool has_device(HostCore& core, const std::string& client_id) {
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  return it != core.remote_clients.by_client_id.end() && it->second.device_id.has_value();
}

asio::awaitable<void> read_loop(std::shared_ptr<Connection> c) {
  const AppListenerLimits limits = app_listener_limits();
  bool authenticated = false;
  for (;;) {
    // Each message is handled before the next one is read, so the registry tells whether this
    // read comes from a device that paired or authenticated. Before that, a message over the small
    // bound is refused at the header of the frame that carries it past the bound, before any of
    // that frame is read (the WebSocket closes with "message too big").
    if (!authenticated) authenticated = has_device(*c->core, c->client_id);
    const std::size_t max = authenticated ? limits.message_max : limits.unauthenticated_message_max;
    c->ws.read_message_max(max);
    // The message is read straight into the text the intake takes, which grows as frames come.
    std::string text;
    auto buffer = asio::dynamic_buffer(text, max);
    boost::system::error_code ec;
    co_await c->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (c->ws.got_text()) {
      if (auto kind = remote::remote_message_kind_is(text, {"auth", "session.attach"})) {
        state::debug_log("remote", fmt::format("recv client={} kind={} since_open_ms={}",
                                               c->client_id, *kind, ms_since(c->start)));
      }
    } else if (!wire::utf8_valid(text)) {
      continue;
    }
    auto handled = state::rt_spawn_blocking(
        [core = c->core, id = c->client_id, text = std::move(text)] {
          handle_remote_message(*core, id, text);
        });
    (void)co_await handled.join();
  }
}

asio::awaitable<void> serve_websocket(std::shared_ptr<HostCore> core, tcp::socket socket,
                                      state::GateIdentity identity, Clock::time_point start) {
  const AppListenerLimits limits = app_listener_limits();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.sniff_max));
  boost::system::error_code ec;
  stream.expires_after(limits.handshake_deadline);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !websocket::is_upgrade(parser.get())) co_return;
  stream.expires_never();
  const std::string target(parser.get().target());
  auto conn = std::make_shared<Connection>(core, WsStream(std::move(stream), limits.frame_max));
  conn->start = start;
  WsStream& ws = conn->ws;
  ws.set_option(websocket::stream_base::timeout{
      std::chrono::duration_cast<websocket::stream_base::duration>(limits.handshake_deadline),
      websocket::stream_base::none(), false});
  ws.read_message_max(limits.message_max);
  ws.auto_fragment(false);
  co_await ws.async_accept(parser.get(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  conn->client_id = "direct-" + state::new_uuid_v4();
  if (state::sync_debug_enabled()) {
    state::debug_log("remote", fmt::format("open client={} key={} via={} handshake_ms={}",
                                           conn->client_id, identity.key, identity.via,
                                           ms_since(start)));
  }
  const std::optional<std::string_view> query = remote::request_target_query(target);
  conn->deflate = query && remote::remote_query_wants_deflate(*query);

  // A device that stopped reading with the cap's worth of texts waiting is cut off: the refused
  // send logs it, and the socket is shut on the connection's strand (a writer stuck on a full
  // socket must not keep the host holding the device's texts).
  std::weak_ptr<Connection> weak = conn;
  auto executor = ws.get_executor();
  auto on_overflow = [weak, executor, id = conn->client_id](std::size_t waiting) {
    state::debug_log_echo("remote",
                          fmt::format("client {} stopped reading ({} bytes waiting); closing", id, waiting));
    asio::post(executor, [weak] {
      if (auto c = weak.lock()) {
        boost::system::error_code ec;
        beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      }
    });
  };
  auto queue = host::outgoing_queue_new<std::string>(limits.queue_cap, std::move(on_overflow),
                                                     limits.queue_stall, limits.queue_clock);
  DeviceSender outgoing = std::move(queue.first);
  DeviceReceiver receiver = std::move(queue.second);
  conn->outgoing = outgoing;
  remote::register_remote_client(
      *core, conn->client_id, identity,
      [outgoing](std::string text) { return outgoing.send(std::move(text)); },
      [outgoing] { outgoing.close(); });
  if (query) {
    if (auto auth = remote::remote_query_auth(*query)) {
      auto handled = state::rt_spawn_blocking([core, id = conn->client_id, text = std::move(*auth)] {
        handle_query_auth(*core, id, text);
      });
      (void)co_await handled.join();
    }
  }
  asio::co_spawn(executor, write_loop(conn, std::move(receiver)), asio::detached);
  co_await read_loop(conn);

  if (state::sync_debug_enabled()) {
    state::debug_log("remote", fmt::format("closed client={} after_ms={}", conn->client_id,
                                           ms_since(start)));
  }
  auto gone = state::rt_spawn_blocking(
      [core, id = conn->client_id] { unregister_remote_client(*core, id); });
  (void)co_await gone.join();
  // What is still queued goes with the connection; the writer ends.
  conn->outgoing.discard();
}

asio::awaitable<void> remote_connection(std::shared_ptr<HostCore> core, tcp::socket socket,
                                        std::shared_ptr<PendingConnections> pending,
                                        std::shared_ptr<PendingConnection> waiting) {
  const Clock::time_point start = Clock::now();
  waiting->socket = &socket;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  std::optional<std::string> line;
  if (!ec) line = co_await read_header_line(socket, start, *waiting);
  pending->remove(waiting);
  if (!line) co_return;
  std::optional<state::GateIdentity> identity =
      remote::gate_identity_parse_checked(*line, core->gate_secret);
  line->assign(line->size(), '\0');
  if (!identity) co_return;
  if (!co_await sniff_upgrade(socket)) {
    file_road(core, std::move(socket), *identity);
    co_return;
  }
  co_await serve_websocket(std::move(core), std::move(socket), std::move(*identity), start);
}

bool out_of_resources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Counts the connections closed for want of descriptors and says so at most every ten seconds.
class ReserveRefusals {
 public:
  void note() {
    ++count_;
    const auto now = Clock::now();
    if (last_said_ && now - *last_said_ < std::chrono::seconds(10)) return;
    state::debug_log_echo(
        "remote", fmt::format("app listener closed {} connection(s): the descriptors left are kept "
                              "for the UI pipe and the control socket",
                              count_));
    count_ = 0;
    last_said_ = now;
  }

 private:
  std::uint64_t count_ = 0;
  std::optional<Clock::time_point> last_said_;
};

asio::awaitable<void> remote_app_listener(std::shared_ptr<tcp::acceptor> acceptor,
                                          std::shared_ptr<HostCore> core) {
  asio::io_context& io = state::rt_context();
  auto pending = std::make_shared<PendingConnections>();
  ReserveRefusals refusals;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(
        asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      state::debug_log_echo("remote", fmt::format("app listener accept error: {}", ec.message()));
      if (out_of_resources(ec)) co_await pause(app_listener_limits().accept_retry);
      continue;
    }
    if (platform::descriptor_in_reserve(socket.native_handle(),
                                        app_listener_limits().descriptor_reserve)) {
      socket.close(ec);
      refusals.note();
      continue;
    }
    // Listed as it is accepted, so that the oldest to wait is the first pushed out.
    auto executor = socket.get_executor();
    auto waiting = pending->add(executor, app_listener_limits().pending_max);
    asio::co_spawn(executor, remote_connection(core, std::move(socket), pending, std::move(waiting)),
                   asio::detached);
  }
}

}  // namespace

AppListenerLimits& app_listener_limits() {
  static AppListenerLimits limits;
  return limits;
}

Expected<std::uint16_t> remote_app_listener_start(const std::shared_ptr<HostCore>& core) {
  asio::io_context& io = state::rt_context();
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(at.protocol(), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(fmt::format("The app listener could not be bound: {}.", ec.message()));
  const std::uint16_t port = acceptor->local_endpoint(ec).port();
  if (ec) return unexpected(fmt::format("The app listener has no port: {}.", ec.message()));
  core->app_port.store(port);
  state::debug_log_echo("remote", fmt::format("app listener on 127.0.0.1:{}", port));
  asio::co_spawn(io, remote_app_listener(std::move(acceptor), core), asio::detached);
  return port;
}

}  // namespace pellora::devices
