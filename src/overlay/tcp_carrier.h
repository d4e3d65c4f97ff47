#pragma once
// The direct carrier: records over one TCP connection, each behind a 16-bit big-endian length.
// TCP_NODELAY and keep-alive are on.

#include <deque>
#include <utility>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "overlay/carrier.h"
#include "overlay/notifier.h"

namespace pellora::overlay {

class TcpCarrier : public Carrier, public std::enable_shared_from_this<TcpCarrier> {
 public:
  static std::shared_ptr<TcpCarrier> create(boost::asio::ip::tcp::socket socket);
  void start(OnRecord on_record, OnClosed on_closed) override;
  void send_record(std::vector<std::uint8_t> record) override;
  std::string_view kind() const override { return "direct"; }
  void close() override;

 private:
  explicit TcpCarrier(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  void end(std::string reason);

  boost::asio::ip::tcp::socket socket_;
  std::deque<std::vector<std::uint8_t>> queue_;
  Notifier queued_;
  OnRecord on_record_;
  OnClosed on_closed_;
  bool ended_ = false;
  bool closing_ = false;  // close() lets the queued records leave first
};

}  // namespace pellora::overlay
