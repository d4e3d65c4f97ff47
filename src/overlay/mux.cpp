/*
 * Runs many two-way streams over one record channel. A decoded record goes frame by frame through
 * handle, which updates the stream's entry in streams_ and wakes its notifier; suspended
 * coroutines then look at the state again and go on or fail. Outgoing frames leave through
 * send_frame, which drops them once closed_ is set, so a CLOSE has to be sent before that. Stream
 * handles hold just the Mux and an id, and maybe_forget removes an entry once both handles are
 * dropped and both directions are over. There are no locks: a coroutine must expect changed state
 * after each wait.
 */
#include "overlay/mux.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace pellora::overlay {

namespace asio = boost::asio;

std::string StreamError::text() const {
  switch (kind) {
    case reset: return fmt::format("the stream was reset with code {}", code);
    case stopped: return fmt::format("the peer stopped the stream with code {}", code);
    case closed: break;
  }
  return "the connection has ended";
}

// ---- stream handles ----

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    // The half held so far is given up as if destroyed, so an unfinished stream gets its FIN here.
    // The move leaves o.mux_ null, which keeps o's destructor from dropping the stream a second
    // time.
    if (mux_) mux_->drop_send(id_);
    mux_ = std::move(o.mux_);
    id_ = o.id_;
  }
  return *this;
}
SendStream::~SendStream() {
  if (mux_) mux_->drop_send(id_);
}
asio::awaitable<Expected<Ok, StreamError>> SendStream::write(std::span<const std::uint8_t> bytes) {
  if (!mux_) co_return unexpected(StreamError{});
  co_return co_await mux_->write(id_, bytes);
}
void SendStream::finish() {
  if (mux_) mux_->send_fin(id_);
}
void SendStream::reset(std::uint32_t code) {
  if (mux_) mux_->send_rst(id_, code);
}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    if (mux_) mux_->drop_recv(id_);
    mux_ = std::move(o.mux_);
    id_ = o.id_;
  }
  return *this;
}
RecvStream::~RecvStream() {
  if (mux_) mux_->drop_recv(id_);
}
asio::awaitable<Expected<std::size_t, StreamError>> RecvStream::read_some(std::span<std::uint8_t> buf) {
  if (!mux_) co_return unexpected(StreamError{});
  co_return co_await mux_->read_some(id_, buf);
}
void RecvStream::stop(std::uint32_t code) {
  if (mux_) mux_->send_stop(id_, code);
}

// ---- the multiplexer ----

std::shared_ptr<Mux> Mux::create(asio::any_io_executor ex, bool initiator, SendRecord send,
                                 const SteadyClock& clock, MuxLimits limits) {
  return std::shared_ptr<Mux>(new Mux(std::move(ex), initiator, std::move(send), clock, limits));
}

// Send credit and the opening limit start from this side's own limits, as nothing is negotiated.
// Both ends therefore need matching MuxLimits: a peer running this code with smaller windows would
// end the connection as overrun.
Mux::Mux(asio::any_io_executor ex, bool initiator, SendRecord send, const SteadyClock& clock,
         MuxLimits limits)
    : ex_(ex),
      initiator_(initiator),
      send_(std::move(send)),
      clock_(clock),
      limits_(limits),
      open_limit_(limits.max_streams),
      peer_limit_(limits.max_streams),
      conn_send_credit_(limits.connection_window),
      conn_recv_window_(limits.connection_window),
      conn_changed_(ex),
      last_heard_(clock.now()) {}

void Mux::send_frame(const Frame& f) {
  if (closed_) return;
  std::vector<std::uint8_t> record;
  encode_frame(f, record);
  send_(std::move(record));
}

Mux::Stream& Mux::add_stream(std::uint32_t id, bool peer_opened) {
  auto s = std::make_unique<Stream>(ex_);
  s->peer_opened = peer_opened;
  s->recv_window = limits_.stream_window;
  s->send_credit = limits_.stream_window;
  auto& ref = *s;
  streams_[id] = std::move(s);
  return ref;
}

// Called after each step that may have ended a half or dropped a handle. It may erase the entry,
// so references to the stream are invalid afterwards.
void Mux::maybe_forget(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = *it->second;
  bool recv_over = s.recv_fin || s.recv_reset || s.recv_stopped;
  bool send_over = s.send_done;
  if (!(recv_over && send_over && !s.recv_handle && !s.send_handle)) return;
  bool peer_opened = s.peer_opened;
  // Bytes still unread count as consumed for the connection's credit.
  credit_connection(s.inbox.size() - s.inbox_at);
  streams_.erase(it);
  if (peer_opened && !closed_) {
    // The limit is cumulative, so each forgotten peer stream raises it by one: with 256 granted at
    // first, the first one gone makes it 257 and at most 256 remain open.
    ++peer_limit_;
    send_frame(make_frame(FrameType::streams, 0, peer_limit_));
  }
}

void Mux::credit_connection(std::size_t n) {
  conn_unannounced_ += n;
  // Credit is held back until a quarter of the window has gathered, to avoid a WINDOW frame for
  // each small read. With the default 4 MiB window that is 1 MiB.
  if (conn_unannounced_ >= limits_.connection_window / 4 && !closed_) {
    conn_recv_window_ += conn_unannounced_;
    send_frame(make_frame(FrameType::window, 0, static_cast<std::uint32_t>(conn_unannounced_)));
    conn_unannounced_ = 0;
  }
}

void Mux::return_credit(std::uint32_t id, Stream& s, std::size_t n) {
  s.recv_unannounced += n;
  // With the default 256 KiB window the threshold is 64 KiB: a read of 40 KiB is only noted, and a
  // further 30 KiB sends one WINDOW of 70 KiB. A stream whose receiving side is over gets no more
  // credit, but its bytes still count for the connection below.
  if (s.recv_unannounced >= limits_.stream_window / 4 && !s.recv_fin && !s.recv_reset &&
      !s.recv_stopped) {
    s.recv_window += s.recv_unannounced;
    send_frame(make_frame(FrameType::window, id, static_cast<std::uint32_t>(s.recv_unannounced)));
    s.recv_unannounced = 0;
  }
  credit_connection(n);
}

void Mux::on_record(std::span<const std::uint8_t> record) {
  if (closed_) return;
  last_heard_ = clock_.now();
  // Any record proves the peer alive, not just a ping reply, so tick may ping again after the next
  // silence.
  ping_outstanding_ = false;
  auto frames = decode_frames(record);
  if (!frames) return fail("the peer sent a malformed frame");
  for (auto& f : *frames) {
    handle(f);
    if (closed_) return;
  }
}

void Mux::handle(Frame& f) {
  auto it = streams_.find(f.stream);
  Stream* s = it == streams_.end() ? nullptr : it->second.get();
  switch (f.type) {
    case FrameType::open: {
      // An initiator accepts even ids from its peer and a responder odd ones: for the initiator, 4
      // passes and 3 fails. Zero is excluded because it stands for the connection itself in WINDOW
      // frames.
      bool peer_parity = (f.stream % 2 == 1) != initiator_;
      if (f.stream == 0 || !peer_parity || s) return fail("the peer opened a stream it may not");
      if (peer_opened_ >= peer_limit_) return fail("the peer opened more streams than allowed");
      ++peer_opened_;
      add_stream(f.stream, true);
      accept_queue_.push_back(f.stream);
      conn_changed_.notify();
      return;
    }
    case FrameType::data: {
      if (f.data.size() > conn_recv_window_) return fail("the peer overran the connection window");
      conn_recv_window_ -= f.data.size();
      // Data may still be under way when a stream ends here. The sender has already charged it to
      // the connection, so it is discarded but credited back; otherwise the connection window
      // would shrink for good.
      if (!s || s->recv_fin || s->recv_reset || s->recv_stopped) {
        credit_connection(f.data.size());
        return;
      }
      if (f.data.size() > s->recv_window) return fail("the peer overran a stream window");
      s->recv_window -= f.data.size();
      // The buffer is rewound only when fully read, since inbox_at must keep pointing at the first
      // unread byte.
      if (s->inbox_at == s->inbox.size()) {
        s->inbox.clear();
        s->inbox_at = 0;
      }
      s->inbox.insert(s->inbox.end(), f.data.begin(), f.data.end());
      s->changed.notify();
      return;
    }
    case FrameType::window:
      if (f.stream == 0) {
        conn_send_credit_ += f.value;
        conn_changed_.notify();
        // Writers short of connection credit wait on their own stream's notifier, so all streams
        // have to be woken here.
        for (auto& [id, st] : streams_) st->changed.notify();
      } else if (s) {
        s->send_credit += f.value;
        s->changed.notify();
      }
      return;
    case FrameType::fin:
      if (s && !s->recv_reset) {
        s->recv_fin = true;
        s->changed.notify();
        maybe_forget(f.stream);
      }
      return;
    case FrameType::rst:
      if (s && !s->recv_fin) {
        s->recv_reset = f.value;
        // The unread bytes will never reach a reader, so they are credited before clear() loses
        // their number.
        credit_connection(s->inbox.size() - s->inbox_at);
        s->inbox.clear();
        s->inbox_at = 0;
        s->changed.notify();
        maybe_forget(f.stream);
      }
      return;
    case FrameType::stop:
      if (s && !s->send_done) {
        s->send_stopped = f.value;
        // Both fields are set: send_done blocks any later FIN or RST, while send_stopped lets a
        // waiting write report the peer's code.
        s->send_done = true;
        send_frame(make_frame(FrameType::rst, f.stream, f.value));
        s->changed.notify();
        maybe_forget(f.stream);
      }
      return;
    case FrameType::close:
      finish_closed(CloseInfo{f.value, f.reason, true, false});
      return;
    case FrameType::ping:
      if (!f.reply) {
        Frame pong = make_frame(FrameType::ping);
        pong.reply = true;
        pong.opaque = f.opaque;
        send_frame(pong);
      }
      return;
    case FrameType::streams:
      // Grants are totals, not increments, so a repeated or lower one changes nothing. That is
      // what makes greet harmless to send at any time.
      if (f.value > open_limit_) {
        open_limit_ = f.value;
        conn_changed_.notify();
      }
      return;
  }
}

void Mux::fail(std::string reason) {
  if (closed_) return;
  // Tell the peer why, then end as lost on our side.
  Frame f = make_frame(FrameType::close, 0, 1);
  f.reason = reason;
  send_frame(f);
  finish_closed(CloseInfo{1, std::move(reason), false, true});
}

void Mux::lost(std::string reason) { finish_closed(CloseInfo{0, std::move(reason), false, true}); }

void Mux::close(std::uint32_t code, std::string reason) {
  if (closed_) return;
  Frame f = make_frame(FrameType::close, 0, code);
  f.reason = reason;
  send_frame(f);
  finish_closed(CloseInfo{code, std::move(reason), false, false});
}

void Mux::finish_closed(CloseInfo info) {
  if (closed_) return;
  // The first ending wins, and it is stored before anyone is woken so that waiters find it set.
  // The callback is moved out first, so it runs once and what it holds is released on return.
  closed_ = std::move(info);
  conn_changed_.notify();
  for (auto& [id, s] : streams_) s->changed.notify();
  if (on_closed_) {
    auto cb = std::move(on_closed_);
    cb(*closed_);
  }
}

void Mux::tick() {
  if (closed_) return;
  auto silent = clock_.now() - last_heard_;
  if (silent >= limits_.lost_after) return lost("the peer stopped answering");
  // One ping is sent per silence. By default it goes out after 15 s, and the connection is lost at
  // 45 s counted from the last record, not from the ping.
  if (silent >= limits_.ping_after && !ping_outstanding_) {
    ping_outstanding_ = true;
    Frame ping = make_frame(FrameType::ping);
    ping.opaque = ++ping_counter_;
    send_frame(ping);
  }
}

void Mux::greet() { send_frame(make_frame(FrameType::streams, 0, peer_limit_)); }

asio::awaitable<Expected<StreamPair, StreamError>> Mux::open_bi() {
  auto self = shared_from_this();
  while (!closed_ && opened_ >= open_limit_) co_await conn_changed_.wait();
  if (closed_) co_return unexpected(StreamError{});
  // Gives 1, 3, 5 to the initiator and 2, 4, 6 to the responder. No wait lies between the limit
  // check and the increment, so two openers can't take the same id.
  std::uint32_t id = 2 * opened_ + (initiator_ ? 1 : 2);
  ++opened_;
  add_stream(id, false);
  send_frame(make_frame(FrameType::open, id, 0));
  co_return StreamPair{SendStream(self, id), RecvStream(self, id)};
}

asio::awaitable<std::optional<StreamPair>> Mux::accept_bi() {
  auto self = shared_from_this();
  while (!closed_ && accept_queue_.empty()) co_await conn_changed_.wait();
  // Streams queued before the connection ended are still handed out; the empty result comes after
  // them. Their entries can't have been forgotten, because both handle flags are set from the
  // start.
  if (accept_queue_.empty()) co_return std::nullopt;
  auto id = accept_queue_.front();
  accept_queue_.erase(accept_queue_.begin());
  co_return StreamPair{SendStream(self, id), RecvStream(self, id)};
}

asio::awaitable<void> Mux::wait_closed() {
  auto self = shared_from_this();
  while (!closed_) co_await conn_changed_.wait();
}

asio::awaitable<Expected<Ok, StreamError>> Mux::write(std::uint32_t id,
                                                      std::span<const std::uint8_t> bytes) {
  auto self = shared_from_this();
  std::size_t at = 0;
  // An empty write enters the loop once, so that it still reports a stopped or closed stream. The
  // entry is looked up afresh each round because it may be gone after a wait.
  while (at < bytes.size() || bytes.empty()) {
    auto it = streams_.find(id);
    if (closed_ || it == streams_.end()) co_return unexpected(StreamError{});
    auto& s = *it->second;
    if (s.send_stopped) co_return unexpected(StreamError{StreamError::stopped, *s.send_stopped});
    if (s.send_done) co_return unexpected(StreamError{StreamError::closed, 0});
    if (bytes.empty()) co_return Ok{};
    // The tightest of four bounds decides: with 300 KiB to write and 256 KiB of stream credit, 256
    // KiB go out in frames and the rest waits for a WINDOW. An error on the way leaves the earlier
    // part sent.
    std::size_t n = std::min({bytes.size() - at, s.send_credit, conn_send_credit_, kMaxDataFrame});
    if (n == 0) {
      co_await s.changed.wait();
      continue;
    }
    Frame f = make_frame(FrameType::data, id);
    f.data.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
    s.send_credit -= n;
    conn_send_credit_ -= n;
    send_frame(f);
    at += n;
  }
  co_return Ok{};
}

asio::awaitable<Expected<std::size_t, StreamError>> Mux::read_some(std::uint32_t id,
                                                                   std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    auto it = streams_.find(id);
    if (it == streams_.end()) co_return unexpected(StreamError{});
    auto& s = *it->second;
    // Buffered bytes come before any end state, so data that arrived ahead of a FIN or the
    // connection's end can still be read.
    if (s.inbox_at < s.inbox.size()) {
      std::size_t n = std::min(buf.size(), s.inbox.size() - s.inbox_at);
      std::memcpy(buf.data(), s.inbox.data() + s.inbox_at, n);
      s.inbox_at += n;
      return_credit(id, s, n);
      co_return n;
    }
    if (s.recv_reset) co_return unexpected(StreamError{StreamError::reset, *s.recv_reset});
    if (s.recv_fin) co_return std::size_t{0};
    if (s.recv_stopped || closed_) co_return unexpected(StreamError{});
    co_await s.changed.wait();
  }
}

void Mux::send_fin(std::uint32_t id) {
  auto it = streams_.find(id);
  // The first FIN or RST settles the sending side; a later finish, reset or drop sends nothing
  // more.
  if (it == streams_.end() || it->second->send_done) return;
  it->second->send_done = true;
  send_frame(make_frame(FrameType::fin, id, 0));
  maybe_forget(id);
}

void Mux::send_rst(std::uint32_t id, std::uint32_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->send_done) return;
  it->second->send_done = true;
  send_frame(make_frame(FrameType::rst, id, code));
  maybe_forget(id);
}

void Mux::send_stop(std::uint32_t id, std::uint32_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = *it->second;
  if (s.recv_fin || s.recv_reset || s.recv_stopped) return;
  s.recv_stopped = true;
  credit_connection(s.inbox.size() - s.inbox_at);
  s.inbox.clear();
  s.inbox_at = 0;
  send_frame(make_frame(FrameType::stop, id, code));
  s.changed.notify();
  maybe_forget(id);
}

void Mux::drop_send(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->send_handle = false;
  // send_fin may already erase the entry, so the last call goes by id and simply finds nothing in
  // that case.
  if (!it->second->send_done) send_fin(id);
  maybe_forget(id);
}

void Mux::drop_recv(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->recv_handle = false;
  auto& s = *it->second;
  if (!s.recv_fin && !s.recv_reset && !s.recv_stopped) send_stop(id, 0);
  maybe_forget(id);
}

}  // namespace pellora::overlay
