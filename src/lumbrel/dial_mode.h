#pragma once
// Dial mode: one connection to a remote node, and a local proxy listener whose every TCP
// connection is carried on a new stream of that connection, opened with the byte 0x01.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "lumbrel/node_config.h"
#include "lumbrel/status_file.h"
#include "overlay/endpoint.h"
#include "platform/expected.h"

namespace pellora::lumbrel {

inline constexpr char kGateAlpn[] = "pellora/gate/1";

// An established connection, or the transport's failure text, or the time-out text.
boost::asio::awaitable<Expected<std::shared_ptr<overlay::Connection>>> connect_remote(
    std::shared_ptr<overlay::Endpoint> endpoint, overlay::RemoteAddress remote,
    std::chrono::seconds limit);

// The dial run; its failure text becomes the process's failure.
boost::asio::awaitable<Status<>> run_dial(std::shared_ptr<overlay::Endpoint> endpoint, DialMode mode,
                                          overlay::RemoteAddress remote,
                                          std::filesystem::path state_folder,
                                          OverlayNodeStartup startup,
                                          std::chrono::steady_clock::time_point start);

// The status code a failed first connection reports, from the relay watch.
int classify_dial_failure(const std::vector<overlay::RelayState>& relays);

}  // namespace pellora::lumbrel
