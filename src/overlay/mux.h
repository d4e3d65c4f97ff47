#pragma once
// The stream multiplexer of one overlay connection: bidirectional streams with per-stream and
// per-connection credit, FIN, RST and STOP, a cumulative stream limit, CLOSE with a code and a
// reason, and PING keep-alive. It is sans-IO underneath: decrypted records go in through
// `on_record`, records to send come out through the `send` callback. Every call and every
// coroutine of one Mux runs on its executor.

#include <chrono>
#include <utility>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "overlay/clock.h"
#include "overlay/mux_frames.h"
#include "overlay/notifier.h"
#include "platform/expected.h"

namespace pellora::overlay {

struct MuxLimits {
  std::size_t stream_window = 256 * 1024;
  std::size_t connection_window = 4 * 1024 * 1024;
  std::uint32_t max_streams = 256;
  std::chrono::seconds ping_after{15};
  std::chrono::seconds lost_after{45};
};

// Why a connection ended: the peer's or our CLOSE (code, reason), or a lost carrier.
struct CloseInfo {
  std::uint32_t code = 0;
  std::string reason;
  bool by_peer = false;
  bool lost = false;  // no CLOSE: the carrier went away, a record failed or keep-alive ran out
};

// Why a stream read or write failed.
struct StreamError {
  enum Kind { reset, stopped, closed } kind = closed;
  std::uint32_t code = 0;
  std::string text() const;
};

class Mux;

// The sending half of a stream. Dropping it unfinished finishes it.
class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<Mux> mux, std::uint32_t id) : mux_(std::move(mux)), id_(id) {}
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& o) noexcept;
  ~SendStream();

  // Writes all bytes, waiting on credit.
  boost::asio::awaitable<Expected<Ok, StreamError>> write(std::span<const std::uint8_t> bytes);
  void finish();
  void reset(std::uint32_t code);
  std::uint32_t id() const { return id_; }

 private:
  std::shared_ptr<Mux> mux_;
  std::uint32_t id_ = 0;
};

// The receiving half of a stream. Dropping it before its end sends STOP.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<Mux> mux, std::uint32_t id) : mux_(std::move(mux)), id_(id) {}
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& o) noexcept;
  ~RecvStream();

  // Some bytes into `buf`; 0 at the clean end of the stream.
  boost::asio::awaitable<Expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buf);
  void stop(std::uint32_t code);
  std::uint32_t id() const { return id_; }

 private:
  std::shared_ptr<Mux> mux_;
  std::uint32_t id_ = 0;
};

struct StreamPair {
  SendStream send;
  RecvStream recv;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  using SendRecord = std::function<void(std::vector<std::uint8_t>)>;
  using OnClosed = std::function<void(const CloseInfo&)>;

  // The initiator opens odd stream ids, the responder even ones.
  static std::shared_ptr<Mux> create(boost::asio::any_io_executor ex, bool initiator, SendRecord send,
                                     const SteadyClock& clock, MuxLimits limits = {});

  // A decrypted record from the peer. A malformed record or a broken rule ends the connection.
  void on_record(std::span<const std::uint8_t> record);
  // The carrier is gone (or a record failed to decrypt): ends everything without a CLOSE.
  void lost(std::string reason);
  // Sends CLOSE and ends everything.
  void close(std::uint32_t code, std::string reason);
  // Keep-alive step, driven by the owner at least once a second.
  void tick();
  // Repeats the stream grant: a record that asks for nothing, for a side that has nothing to say
  // yet but must be heard.
  void greet();
  void set_on_closed(OnClosed cb) { on_closed_ = std::move(cb); }

  boost::asio::awaitable<Expected<StreamPair, StreamError>> open_bi();
  // The next stream the peer opened; empty once the connection has ended.
  boost::asio::awaitable<std::optional<StreamPair>> accept_bi();
  boost::asio::awaitable<void> wait_closed();

  const std::optional<CloseInfo>& closed() const { return closed_; }
  std::size_t live_streams() const { return streams_.size(); }
  const boost::asio::any_io_executor& executor() const { return ex_; }

 private:
  friend class SendStream;
  friend class RecvStream;

  struct Stream {
    explicit Stream(const boost::asio::any_io_executor& ex) : changed(ex) {}
    bool peer_opened = false;
    // receive side
    std::vector<std::uint8_t> inbox;
    std::size_t inbox_at = 0;
    std::size_t recv_window = 0;      // what the peer may still send
    std::size_t recv_unannounced = 0; // read but not yet returned as credit
    bool recv_fin = false;
    std::optional<std::uint32_t> recv_reset;
    bool recv_stopped = false;        // we sent STOP or dropped the half
    bool recv_handle = true;
    // send side
    std::size_t send_credit = 0;
    bool send_done = false;           // FIN or RST sent
    std::optional<std::uint32_t> send_stopped;  // the peer sent STOP
    bool send_handle = true;
    Notifier changed;
  };

  Mux(boost::asio::any_io_executor ex, bool initiator, SendRecord send, const SteadyClock& clock,
      MuxLimits limits);
  void send_frame(const Frame& f);
  void handle(Frame& f);
  void fail(std::string reason);
  void finish_closed(CloseInfo info);
  Stream& add_stream(std::uint32_t id, bool peer_opened);
  void maybe_forget(std::uint32_t id);
  void credit_connection(std::size_t n);
  void return_credit(std::uint32_t id, Stream& s, std::size_t n);

  // stream half operations
  void send_fin(std::uint32_t id);
  void send_rst(std::uint32_t id, std::uint32_t code);
  void send_stop(std::uint32_t id, std::uint32_t code);
  void drop_send(std::uint32_t id);
  void drop_recv(std::uint32_t id);
  boost::asio::awaitable<Expected<Ok, StreamError>> write(std::uint32_t id,
                                                          std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<Expected<std::size_t, StreamError>> read_some(std::uint32_t id,
                                                                       std::span<std::uint8_t> buf);

  boost::asio::any_io_executor ex_;
  bool initiator_;
  SendRecord send_;
  const SteadyClock& clock_;
  MuxLimits limits_;
  OnClosed on_closed_;

  std::map<std::uint32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::uint32_t> accept_queue_;
  std::uint32_t opened_ = 0;            // streams we opened so far
  std::uint32_t open_limit_;            // cumulative limit the peer grants us
  std::uint32_t peer_opened_ = 0;       // streams the peer opened so far
  std::uint32_t peer_limit_;            // cumulative limit we grant the peer
  std::size_t conn_send_credit_;
  std::size_t conn_recv_window_;
  std::size_t conn_unannounced_ = 0;
  Notifier conn_changed_;
  std::optional<CloseInfo> closed_;
  SteadyClock::time_point last_heard_;
  bool ping_outstanding_ = false;
  std::uint64_t ping_counter_ = 0;
};

}  // namespace pellora::overlay
