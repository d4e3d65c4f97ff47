/*
 * Accepts connections from remote nodes and forwards their streams to one local TCP target, while
 * keeping the status file in step with the relays. serve writes a first status, starts
 * watch_status beside it and gives each connection a serve_streams coroutine, which in turn starts
 * serve_connection for each stream. The streams of one connection share a TargetSlots counter that
 * limits how many are forwarded at once.
 */
#include "lumbrel/serve_mode.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumbrel/stream_pump.h"

namespace pellora::lumbrel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

asio::awaitable<void> serve_streams(std::shared_ptr<overlay::Connection> conn, tcp::endpoint target) {
  auto ex = co_await asio::this_coro::executor;
  // Made per connection, so a peer that fills its slots does not use up those of another
  // connection.
  auto slots = std::make_shared<TargetSlots>();
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    asio::co_spawn(ex, serve_connection(std::move(s->send), std::move(s->recv), target, slots), asio::detached);
  }
}

asio::awaitable<void> watch_status(std::shared_ptr<overlay::Endpoint> endpoint,
                                   std::filesystem::path folder, OverlayNodeStatus base,
                                   std::chrono::steady_clock::time_point start) {
  // Filled by status_for_relays the first time a relay is connected and kept for the life of this
  // loop.
  std::optional<std::uint64_t> online_ms;
  std::optional<std::string> last_text;
  std::optional<std::vector<overlay::RelayState>> last_list;
  for (;;) {
    auto list = endpoint->relays();
    // Two filters spare the disk: first an unchanged relay list, then a list that changed but
    // yields the same status text.
    if (!last_list || list != *last_list) {
      last_list = list;
      auto status = status_for_relays(base, list, online_ms, ms_since(start));
      std::string text;
      node_status_json(status, text);
      if (!last_text || text != *last_text) {
        write_status_file(folder, status);
        last_text = text;
      }
    }
    // Tested after the write, so the last relay state is still recorded before the loop ends.
    if (endpoint->is_closed()) co_return;
    co_await endpoint->relays_changed();
  }
}

}  // namespace

// A connected relay outranks a failed one. The time of the first connection is kept: online at 420
// ms, lost, and back at 9000 ms still reports 420. With neither a connected relay nor a failure
// text, base is returned unchanged.
OverlayNodeStatus status_for_relays(const OverlayNodeStatus& base,
                                    const std::vector<overlay::RelayState>& relays,
                                    std::optional<std::uint64_t>& online_ms, std::uint64_t now_ms) {
  for (const auto& r : relays) {
    if (r.kind != overlay::RelayState::connected) continue;
    if (!online_ms) online_ms = now_ms;
    auto status = base;
    status.homeRelay = r.url;
    if (status.startup) status.startup->onlineMs = *online_ms;
    return status;
  }
  for (const auto& r : relays) {
    if (r.kind == overlay::RelayState::failed && !r.error.empty()) {
      return status_error_fields(base.endpointId, relay_denied, r.error);
    }
  }
  return base;
}

asio::awaitable<void> serve_connection(overlay::SendStream send, overlay::RecvStream recv, tcp::endpoint target,
                                       std::shared_ptr<TargetSlots> slots) {
  std::array<std::uint8_t, 1> first;
  auto n = co_await recv.read_some(first);
  // The stream failed or ended before its first byte, so there is nothing to forward.
  if (!n || *n == 0) co_return;
  if (first[0] != kStreamPreamble) {
    send.reset(kResetBadPreamble);
    co_return;
  }
  // A null slots pointer means no limit. There is no co_await between this test and the increment
  // in Hold, so on a single thread other streams cannot slip in and exceed the cap.
  if (slots && slots->held >= slots->cap) {
    send.reset(kResetTargetUnreachable);
    co_return;
  }
  // The slot is held from the connect to the end of the pump.
  struct Hold {
    std::shared_ptr<TargetSlots> slots;
    explicit Hold(std::shared_ptr<TargetSlots> s) : slots(std::move(s)) {
      if (slots) ++slots->held;
    }
    // Releasing in the destructor covers the failed connect as well as the end of the pump.
    ~Hold() {
      if (slots) --slots->held;
    }
  } hold(std::move(slots));
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    send.reset(kResetTargetUnreachable);
    co_return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  co_await pump_streams(std::move(socket), std::move(send), std::move(recv));
}

asio::awaitable<void> serve(std::shared_ptr<overlay::Endpoint> endpoint, tcp::endpoint target,
                            std::filesystem::path state_folder, OverlayNodeStartup startup,
                            std::chrono::steady_clock::time_point start) {
  auto ex = co_await asio::this_coro::executor;
  OverlayNodeStatus base;
  base.endpointId = overlay::endpoint_id_text(endpoint->key().public_key);
  base.startup = startup;
  // Written before any relay is awaited, so a reader gets the endpoint id early.
  write_status_file(state_folder, base);
  asio::co_spawn(ex, watch_status(endpoint, state_folder, base, start), asio::detached);
  for (;;) {
    auto conn = co_await endpoint->accept();
    // No connection means that accepting is over; returning ends the serve mode and with it the
    // run.
    if (!conn) co_return;
    asio::co_spawn(ex, serve_streams(conn, target), asio::detached);
  }
}

}  // namespace pellora::lumbrel
