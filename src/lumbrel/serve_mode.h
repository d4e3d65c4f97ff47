#pragma once
// Serve mode: every stream a peer opens becomes one TCP connection to the target address, and
// status.json follows the node's relay connections.

#include <chrono>
#include <filesystem>
#include <memory>

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lumbrel/status_file.h"
#include "overlay/endpoint.h"

namespace pellora::lumbrel {

inline constexpr std::uint8_t kStreamPreamble = 0x01;
inline constexpr std::uint32_t kResetBadPreamble = 1;
inline constexpr std::uint32_t kResetTargetUnreachable = 2;

// The streams of one connection that hold a connection to the target at once. A device carries
// one SSH connection on a stream, two while a hedge races its link; one stream more is reset as if
// the target could not be reached, and the next one is served once another has ended.
inline constexpr std::size_t kMaxTargetStreams = 16;

// The target connections one overlay connection holds.
struct TargetSlots {
  std::size_t held = 0;
  std::size_t cap = kMaxTargetStreams;
};

boost::asio::awaitable<void> serve(std::shared_ptr<overlay::Endpoint> endpoint,
                                   boost::asio::ip::tcp::endpoint target,
                                   std::filesystem::path state_folder, OverlayNodeStartup startup,
                                   std::chrono::steady_clock::time_point start);
// Without `slots` the stream is not counted against any cap.
boost::asio::awaitable<void> serve_connection(overlay::SendStream send, overlay::RecvStream recv,
                                              boost::asio::ip::tcp::endpoint target,
                                              std::shared_ptr<TargetSlots> slots = nullptr);
// The status the relay watch gives: home relay and onlineMs, relay_denied, or the base status.
// `online_ms` is measured at the first connected relay and kept.
OverlayNodeStatus status_for_relays(const OverlayNodeStatus& base,
                                    const std::vector<overlay::RelayState>& relays,
                                    std::optional<std::uint64_t>& online_ms,
                                    std::uint64_t now_ms);

}  // namespace pellora::lumbrel
