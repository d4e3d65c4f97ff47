#pragma once
// The flags of `lumbrel` and the readers of its values and environment.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lumbrel/node_config.h"
#include "platform/expected.h"

namespace pellora::lumbrel {

struct Flags {
  std::optional<std::string> state_dir;
  std::optional<std::string> serve_to;
  std::optional<std::string> remote;
  std::string remote_relays;
  std::string proxy_listen = "127.0.0.1:0";
  std::optional<std::string> relays;
  bool check = false;
  bool print_id = false;
  bool exit_with_parent = false;
};

// The flags, or the usage error's message.
Expected<Flags> parse_flags(const std::vector<std::string>& args);
// `--relays` as JSON; the error is the reader's description.
Expected<Relays> parse_relays(const std::string& text);
// One entry of a premium or custom set: empty for a blank entry, else the URL or the error text.
Expected<std::optional<std::string>> node_check_relay_url(const std::string& entry);
// The relay map of a premium or custom set: normalised URLs, in order, without repeats.
Expected<std::vector<std::string>> relay_map(const Relays& relays);
std::optional<RemoteEndpoint> node_parse_remote(const std::string& text, const std::string& relay_pieces);
std::vector<boost::asio::ip::address> node_parse_dns_servers(const std::string& pieces);
bool node_env_flag(const char* name);
// An IPv4 address and port, or an IPv6 address in brackets and port.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(const std::string& text);
// Reads PELLORA_RELAY_TOKEN (trimmed; blank counts as none) and removes it from the environment,
// including the bytes of the process's initial environment block.
std::optional<std::string> take_relay_token();
std::string trim(const std::string& s);

}  // namespace pellora::lumbrel
