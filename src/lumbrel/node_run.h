#pragma once
// The node's run: identity, relay set, endpoint, the mode, and the orderly end.

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "lumbrel/node_config.h"
#include "platform/expected.h"

namespace pellora::lumbrel {

boost::asio::awaitable<Status<>> run_overlay_node(NodeConfig config);

}  // namespace pellora::lumbrel
