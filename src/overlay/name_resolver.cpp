/*
 * Resolves a host and port to TCP endpoints inside a coroutine, in one of three ways: an IP
 * literal is used directly, an empty server list goes through Asio's resolver, and otherwise
 * c-ares asks the given servers. The c-ares call blocks, so it runs on a detached thread that
 * posts its result back to the coroutine's executor. The shared Lookup carries that result, and
 * its fields are touched only on that executor.
 */
#include "overlay/name_resolver.h"

#include <ares.h>
#include <netdb.h>
#include <sys/select.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "overlay/notifier.h"

namespace pellora::overlay {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : done_changed(ex) {}
  bool done = false;
  std::string error;
  std::vector<tcp::endpoint> found;
  Notifier done_changed;
};

// Can run inside ares_getaddrinfo itself or later from ares_process. Storing the status is also
// what ends the loop in ares_lookup. The list belongs to this callback, so it is freed here once
// the endpoints have been copied out.
void on_addrinfo(void* arg, int status, int, ares_addrinfo* info) {
  auto* out = static_cast<std::pair<int, std::vector<tcp::endpoint>>*>(arg);
  out->first = status;
  if (status == ARES_SUCCESS && info) {
    for (auto* n = info->nodes; n; n = n->ai_next) {
      if (n->ai_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(n->ai_addr);
        out->second.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), ntohs(sin->sin_port));
      } else if (n->ai_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
        asio::ip::address_v6::bytes_type b{};
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        out->second.emplace_back(asio::ip::address_v6(b), ntohs(sin6->sin6_port));
      }
    }
  }
  if (info) ares_freeaddrinfo(info);
}

// One blocking lookup through c-ares with only the given servers; runs on a thread of its own.
std::pair<std::string, std::vector<tcp::endpoint>> ares_lookup(const std::string& host, const std::string& port,
                                                               const std::string& servers) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_channel channel = nullptr;
  ares_options options{};
  options.timeout = 2000;
  options.tries = 2;
  char lookups[] = "fb";  // the hosts file, then DNS
  options.lookups = lookups;
  // Only options whose bit is in the mask take effect. ARES_OPT_TIMEOUTMS makes c-ares read the
  // timeout as milliseconds, so 2000 is two seconds.
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) return {"the resolver could not start", {}};
  if (int rc = ares_set_servers_ports_csv(channel, servers.c_str()); rc != ARES_SUCCESS) {
    ares_destroy(channel);
    return {fmt::format("the name servers are not usable: {}", ares_strerror(rc)), {}};
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No c-ares status is -1, so it marks that on_addrinfo has not run yet.
  std::pair<int, std::vector<tcp::endpoint>> result{-1, {}};
  ares_getaddrinfo(channel, host.c_str(), port.c_str(), &hints, on_addrinfo, &result);
  while (result.first == -1) {
    // select overwrites both sets, and c-ares may open or close sockets as it goes, so they are
    // built anew each round.
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    int nfds = ares_fds(channel, &readers, &writers);
    if (nfds == 0) break;
    // ares_timeout gives the time to the next retry, so select returns even when no server answers
    // and ares_process can try again or give up.
    timeval tv{}, *tvp = ares_timeout(channel, nullptr, &tv);
    select(nfds, &readers, &writers, nullptr, tvp);
    ares_process(channel, &readers, &writers);
  }
  // c-ares runs the callbacks of queries that are still pending while it destroys the channel, so
  // result has to be in scope until after this call.
  ares_destroy(channel);
  if (result.first != ARES_SUCCESS) {
    return {fmt::format("{} could not be resolved: {}", host, ares_strerror(result.first == -1 ? ARES_ETIMEOUT : result.first)),
            {}};
  }
  if (result.second.empty()) return {fmt::format("{} could not be resolved: no address", host), {}};
  return {"", std::move(result.second)};
}

}  // namespace

std::string name_server_list(const std::vector<asio::ip::address>& servers) {
  std::string out;
  for (const auto& a : servers) {
    if (!out.empty()) out += ',';
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    out += a.is_v6() ? fmt::format("[{}]:53", a.to_string()) : fmt::format("{}:53", a.to_string());
  }
  return out;
}

asio::awaitable<Expected<std::vector<tcp::endpoint>>> resolve_host(std::string host, std::string port,
                                                                  std::vector<asio::ip::address> servers) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  // port has to be decimal digits here, because std::stoi throws on a service name.
  if (!ec) co_return std::vector<tcp::endpoint>{{literal, static_cast<std::uint16_t>(std::stoi(port))}};
  if (servers.empty()) {
    tcp::resolver resolver(ex);
    auto found = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(fmt::format("{} could not be resolved: {}", host, ec.message()));
    std::vector<tcp::endpoint> out;
    for (const auto& r : found) out.push_back(r.endpoint());
    co_return out;
  }
  auto lookup = std::make_shared<Lookup>(ex);
  // The thread and the posted handler each hold the Lookup, so it outlives this coroutine if need
  // be. Everything else is captured by value for the same reason.
  std::thread([lookup, ex, host, port, list = name_server_list(servers)] {
    auto [error, found] = ares_lookup(host, port, list);
    asio::post(ex, [lookup, error = std::move(error), found = std::move(found)]() mutable {
      // done is set before the notify, and the coroutine tests done before it waits, so a result
      // that arrives early is not missed.
      lookup->done = true;
      lookup->error = std::move(error);
      lookup->found = std::move(found);
      lookup->done_changed.notify();
    });
  }).detach();
  while (!lookup->done) co_await lookup->done_changed.wait();
  if (!lookup->error.empty()) co_return unexpected(lookup->error);
  co_return lookup->found;
}

}  // namespace pellora::overlay
