/*
 * Reads a few facts from the system and tests whether TCP connections open within a time limit.
 * Both reachability checks end in connect_within: tcp_reachable gets there through
 * parse_socket_address, which accepts numeric addresses alone, while probe_internet resolves each
 * target with getaddrinfo first. Failures become false, an empty text or none, so callers cannot
 * tell a bad address from a refused connection.
 */
#include "host/runtime/host_facts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "common/paths.h"
#include "platform/unique_fd.h"

namespace pellora::state {

namespace {

// Connects a non-blocking socket to the address and waits up to `timeout` for the result.
bool connect_within(const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  // The non-blocking socket makes connect return at once with EINPROGRESS, so the wait happens in
  // poll, where it can be limited.
  platform::UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // The deadline is fixed once, so a poll interrupted by a signal resumes with the time left
  // rather than the full timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    // Less than one millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // poll also wakes for a connection that failed, so SO_ERROR has to tell success (0) from
    // refusal.
    int err = 0;
    socklen_t err_len = sizeof(err);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return false;
    return err == 0;
  }
}

// "a.b.c.d:port" or "[v6]:port", numbers only.
bool parse_socket_address(std::string_view text, sockaddr_storage& out, socklen_t& len) {
  // The last colon separates the port, so "[::1]:80" gives "[::1]" and "80". Without brackets
  // "::1:80" leaves "::1", which the IPv4 branch rejects.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty()) return false;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must fill the whole rest of the text: "80x" fails, and so does 65536.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return false;
  std::memset(&out, 0, sizeof(out));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a zero-terminated text, which a string_view does not promise, hence the
    // copy.
    std::string h(host.substr(1, host.size() - 2));
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) != 1) return false;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  std::string h(host);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) return false;
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<std::uint16_t>(port));
  len = sizeof(sockaddr_in);
  return true;
}

}  // namespace

std::string host_computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, because gethostname need not terminate a name it had to cut.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return path_text(std::filesystem::path(std::string(buf)));
}

std::optional<std::uint32_t> process_session_id() {
  std::ifstream in("/proc/self/sessionid");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  // 4294967295 fits the type and parses normally, so it has to be turned into none separately.
  if (id == kNoSessionId) return std::nullopt;
  return id;
}

std::optional<std::uint32_t> process_integrity_rid() { return std::nullopt; }

bool tcp_reachable(std::string_view address, std::chrono::milliseconds timeout) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!parse_socket_address(address, addr, len)) return false;
  return connect_within(reinterpret_cast<const sockaddr*>(&addr), len, timeout);
}

std::vector<std::string> probe_internet_targets() {
  return {"1.1.1.1:53", "8.8.8.8:53", "1.1.1.1:443"};
}

bool probe_internet(const std::vector<std::string>& targets, std::chrono::milliseconds timeout) {
  for (const std::string& target : targets) {
    std::size_t colon = target.rfind(':');
    // A target without a port is skipped, and the remaining ones are still tried.
    if (colon == std::string::npos) continue;
    std::string host = target.substr(0, colon);
    std::string port = target.substr(colon + 1);
    // getaddrinfo takes an IPv6 address without its brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) continue;
    // The timeout covers this connection alone, not the lookup before it, and it starts anew for
    // each target: three silent numeric targets at 2 s take about 6 s. The result is kept in a
    // variable so that the address list is freed on both outcomes.
    bool ok = connect_within(found->ai_addr, found->ai_addrlen, timeout);
    ::freeaddrinfo(found);
    if (ok) return true;
  }
  return false;
}

bool probe_internet() { return probe_internet(probe_internet_targets()); }

}  // namespace pellora::state
