#pragma once
// The direct carrier: records over one TCP connection, each behind a 16-bit big-endian length.
// TCP_NODELAY and keep-alive are on. Past its backlog bound the carrier reads nothing more from
// the peer (each record read could only queue more answers) until the backlog drains, and a peer
// that keeps it past the bound for the grace is cut off; after close() the queued records get the
// grace to leave.

#include <deque>
#include <utility>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "overlay/carrier.h"
#include "overlay/notifier.h"
#include "overlay/send_backlog.h"

namespace pellora::overlay {

class TcpCarrier : public Carrier, public std::enable_shared_from_this<TcpCarrier> {
 public:
  static std::shared_ptr<TcpCarrier> create(boost::asio::ip::tcp::socket socket, BacklogLimits limits = {});
  void start(OnRecord on_record, OnClosed on_closed) override;
  void send_record(std::vector<std::uint8_t> record) override;
  std::string_view kind() const override { return "direct"; }
  void close() override;

 private:
  TcpCarrier(boost::asio::ip::tcp::socket socket, BacklogLimits limits);
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  void watch_backlog();
  void end(std::string reason);

  boost::asio::ip::tcp::socket socket_;
  std::deque<std::vector<std::uint8_t>> queue_;
  SendBacklog backlog_;  // the queue and the batch being written
  Notifier queued_;
  Notifier drained_;  // the backlog fell back within its bound
  boost::asio::steady_timer stall_;
  OnRecord on_record_;
  OnClosed on_closed_;
  bool ended_ = false;
  bool closing_ = false;  // close() lets the queued records leave first
};

}  // namespace pellora::overlay
