#pragma once
// Joins one TCP connection to one overlay stream and copies both ways until both directions
// have ended, passing each end of data on as a half-close.

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "overlay/mux.h"

namespace pellora::lumbrel {

boost::asio::awaitable<void> pump_streams(boost::asio::ip::tcp::socket socket,
                                          overlay::SendStream send, overlay::RecvStream recv);

}  // namespace pellora::lumbrel
