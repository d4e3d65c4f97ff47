#pragma once
// What the process frame hands to the node's start and modes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "overlay/node_keys.h"

namespace pellora::lumbrel {

struct Relays {
  enum Mode { public_mode, premium, custom } mode = public_mode;
  std::vector<std::string> urls;
};

struct RemoteEndpoint {
  overlay::Key32 id{};
  std::vector<std::string> relay_urls;
};

struct ServeMode {
  boost::asio::ip::tcp::endpoint forward;
};

struct DialMode {
  RemoteEndpoint remote;
  std::string proxy_listen = "127.0.0.1:0";
  bool check = false;
};

using NodeMode = std::variant<ServeMode, DialMode>;

// The network-change hints (at most one waits) and the shutdown signal, shared with the
// standard-input watcher.
struct ParentSignals;

struct NodeConfig {
  std::filesystem::path state_folder;
  Relays relays;
  std::vector<boost::asio::ip::address> dns_servers;
  std::optional<std::string> relay_token;
  std::chrono::steady_clock::time_point start;
  bool relay_only = false;
  NodeMode mode;
  std::shared_ptr<ParentSignals> parent;  // with --exit-with-parent only
  std::vector<std::string> default_relays;  // public mode's relays: the build's setting
};

}  // namespace pellora::lumbrel
