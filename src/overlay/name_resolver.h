#pragma once
// Host names to addresses for the relay carrier: the system's resolver, or, when the node was given
// name servers, exactly those servers at port 53 (c-ares), so that a node whose system resolver
// does not work can still find its relays.

#include <string>
#include <vector>

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/expected.h"

namespace pellora::overlay {

// The addresses of `host` with `port`; an IP literal is taken as it is. With `servers` empty the
// system's configuration applies; otherwise only those servers are asked, each at port 53.
boost::asio::awaitable<Expected<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_host(
    std::string host, std::string port, std::vector<boost::asio::ip::address> servers);

// The servers as c-ares takes them: "a:53,[b]:53".
std::string name_server_list(const std::vector<boost::asio::ip::address>& servers);

}  // namespace pellora::overlay
