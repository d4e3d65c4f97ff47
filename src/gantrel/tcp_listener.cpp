/*
 * Opens TCP listeners and outgoing connections from host:port texts and turns socket addresses
 * back into such texts. Both openers split the text, resolve it with getaddrinfo and try the
 * results in order; the first that works is returned, otherwise the error carries the last failure
 * recorded. Each attempt's descriptor sits in a UniqueFd, so a failed one is closed before the
 * next try, while the address list has to be freed by hand on every way out.
 */
#include "gantrel/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pellora::gantrel {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// The last colon parts host from port, so an IPv6 host needs brackets: "[::]:22" gives "::" and
// "22", while ":::22" is refused. The host may be empty, as in ":22"; the port may not.
Expected<HostPort> split_host_port(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return unexpected(fmt::format("address {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return unexpected(fmt::format("address {}: too many colons in address", address));
  if (port.empty()) return unexpected(fmt::format("address {}: missing port in address", address));
  return HostPort{host, port};
}

std::string sockaddr_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  // An IPv4 peer on a dual-stack socket arrives as a mapped IPv6 address. Its last four bytes,
  // from offset 12, are the IPv4 address, so it prints the same as on an IPv4 socket.
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin6_port));
  }
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
}

}  // namespace

Expected<Listener> tcp_listen(const std::string& address) {
  auto hp = split_host_port(address);
  if (!hp) return unexpected(hp.error());
  // This host is opened as "::" with IPV6_V6ONLY off, so that one socket takes both families; the
  // listener's address then reads "[::]:port".
  bool wildcard4 = hp->host == "0.0.0.0";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string host = wildcard4 ? "::" : hp->host;
  // With AI_PASSIVE a null host resolves to the wildcard address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->port.c_str(), &hints, &found);
  if (rc != 0) return unexpected(fmt::format("listen tcp {}: {}", address, gai_strerror(rc)));
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    platform::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd && wildcard4) {
      // No IPv6 here: serve IPv4 alone.
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      // Already in network byte order, so it is copied without conversion.
      v4.sin_port = reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port;
      platform::UniqueFd fd4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      ::setsockopt(fd4.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (fd4 && ::bind(fd4.get(), reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0 && ::listen(fd4.get(), 128) == 0) {
        freeaddrinfo(found);
        Listener l{std::move(fd4), {}};
        l.address = peer_address_text(l.fd.get(), true);
        return l;
      }
      last = std::strerror(errno);
      continue;
    }
    if (!fd) {
      last = std::strerror(errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Has to be set before bind, and overrides a system default that may keep IPv6 sockets to IPv6
    // alone.
    if (ai->ai_family == AF_INET6 && wildcard4) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
      last = std::strerror(errno);
      continue;
    }
    freeaddrinfo(found);
    Listener l{std::move(fd), {}};
    // Asked of the kernel rather than copied from the input: with port 0 this shows the port it
    // chose.
    l.address = peer_address_text(l.fd.get(), true);
    return l;
  }
  freeaddrinfo(found);
  return unexpected(fmt::format("listen tcp {}: bind: {}", address, last));
}

// The timeout covers each address, not the whole call: three silent addresses at 5 s take up to 15
// s. Name resolution comes on top, and an interrupted poll starts its wait afresh.
Expected<platform::UniqueFd> tcp_connect(const std::string& address, std::chrono::milliseconds timeout) {
  auto hp = split_host_port(address);
  if (!hp) return unexpected(hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found);
  if (rc != 0) return unexpected(fmt::format("dial tcp {}: {}", address, gai_strerror(rc)));
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    platform::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) continue;
    int r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      int n;
      do n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      while (n < 0 && errno == EINTR);
      if (n == 0) {
        last = "i/o timeout";
        continue;
      }
      // A refused connection makes the socket writable too, so only SO_ERROR tells success from
      // failure. It is put into errno for the shared check below.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r != 0) {
      last = std::strerror(errno);
      continue;
    }
    // Non-blocking mode served only the timed connect; the caller gets a blocking socket.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    freeaddrinfo(found);
    return fd;
  }
  freeaddrinfo(found);
  return unexpected(fmt::format("dial tcp {}: {}", address, last));
}

// The first probe goes out after 30 s of silence and further ones every 30 s. The number of probes
// stays at the system's setting; with nine, a dead peer is noticed after about 30 + 9 × 30 = 300
// s.
void set_keep_alive(int fd) {
  int one = 1, period = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

std::string peer_address_text(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // Reached, for one, when the peer of an unconnected socket is asked for; callers get an empty
  // text.
  if (rc != 0) return {};
  return sockaddr_text(ss);
}

std::string peer_ip(int fd) {
  std::string text = peer_address_text(fd);
  // The last colon is the one before the port, since sockaddr_text puts IPv6 hosts in brackets:
  // "[::]:22" becomes "[::]", then "::".
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return text;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace pellora::gantrel
