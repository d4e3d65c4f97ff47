#include "overlay/tcp_carrier.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pellora::overlay {

namespace asio = boost::asio;

std::shared_ptr<TcpCarrier> TcpCarrier::create(asio::ip::tcp::socket socket) {
  return std::shared_ptr<TcpCarrier>(new TcpCarrier(std::move(socket)));
}

TcpCarrier::TcpCarrier(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), queued_(socket_.get_executor()) {
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
}

void TcpCarrier::start(OnRecord on_record, OnClosed on_closed) {
  on_record_ = std::move(on_record);
  on_closed_ = std::move(on_closed);
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), [self] { return self->read_loop(); }, asio::detached);
  asio::co_spawn(socket_.get_executor(), [self] { return self->write_loop(); }, asio::detached);
}

void TcpCarrier::send_record(std::vector<std::uint8_t> record) {
  if (ended_ || closing_ || record.size() > kMaxRecord) return;
  queue_.push_back(std::move(record));
  queued_.notify();
}

void TcpCarrier::close() {
  closing_ = true;
  queued_.notify();
}

void TcpCarrier::end(std::string reason) {
  if (ended_) return;
  ended_ = true;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  queued_.notify();
  if (on_closed_) {
    auto cb = std::move(on_closed_);
    on_record_ = nullptr;
    cb(std::move(reason));
  }
}

asio::awaitable<void> TcpCarrier::read_loop() {
  auto self = shared_from_this();
  std::array<std::uint8_t, 2> head;
  while (!ended_) {
    boost::system::error_code ec;
    co_await asio::async_read(socket_, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::size_t n = (std::size_t(head[0]) << 8) | head[1];
    std::vector<std::uint8_t> record(n);
    co_await asio::async_read(socket_, asio::buffer(record), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || ended_) break;
    if (on_record_) on_record_(std::move(record));
  }
  end("the direct connection ended");
}

asio::awaitable<void> TcpCarrier::write_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> batch;
  while (!ended_) {
    if (queue_.empty()) {
      if (closing_) break;
      co_await queued_.wait();
      continue;
    }
    batch.clear();
    // Several queued records go out in one write.
    while (!queue_.empty() && batch.size() < 256 * 1024) {
      auto& r = queue_.front();
      batch.push_back(static_cast<std::uint8_t>(r.size() >> 8));
      batch.push_back(static_cast<std::uint8_t>(r.size()));
      batch.insert(batch.end(), r.begin(), r.end());
      queue_.pop_front();
    }
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      end("the direct connection failed");
      co_return;
    }
  }
  end("the connection was closed");
}

}  // namespace pellora::overlay
