#pragma once
// TCP listeners and connections of the gate: every fd close-on-exec, SO_REUSEADDR, "0.0.0.0:P"
// served on both IP families as "[::]:P", keep-alive every 30 s.

#include <chrono>
#include <string>

#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace pellora::gantrel {

struct Listener {
  platform::UniqueFd fd;
  // The bound local address as "host:port" ("[v6]:port" for IPv6).
  std::string address;
};

// Binds and listens on "host:port" (host may be a bracketed IPv6 literal, a literal or a name).
Expected<Listener> tcp_listen(const std::string& address);

// Connects to "host:port", giving up after `timeout`.
Expected<platform::UniqueFd> tcp_connect(const std::string& address, std::chrono::milliseconds timeout);

// TCP keep-alive on, idle time and interval 30 s.
void set_keep_alive(int fd);

// "host:port" of a socket address; "::ffff:a.b.c.d" peers are written as IPv4.
std::string peer_address_text(int fd, bool local = false);
// The peer's IP alone ("127.0.0.1", "::1"), IPv4-mapped addresses as IPv4.
std::string peer_ip(int fd);

}  // namespace pellora::gantrel
