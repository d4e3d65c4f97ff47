// A keeper-protocol echo server for the link tests: claims the link named on its command line,
// answers each connection's hello with a welcome, then sends back every frame it reads: a message
// or a data frame as it came, and each unusable frame as exited {"badFrame", count}. A read error
// ends that connection; the server goes on accepting.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/first_instance.h"
#include "wire/keeper_frame.h"

namespace asio = boost::asio;
using namespace pellora;

namespace {

asio::awaitable<bool> send(asio::local::stream_protocol::socket& socket, const wire::KeeperFrame& frame) {
  auto bytes = wire::keeper_write_control_frame(frame);
  if (!bytes) co_return false;
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(*bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> serve(platform::LinkConnection connection) {
  auto& socket = connection.socket;
  auto hello = co_await wire::keeper_read_frame(socket);
  if (!hello || !std::holds_alternative<wire::Control>(*hello)) co_return;
  wire::Control::Welcome welcome;
  welcome.protocol = wire::kKeeperProtocol;
  welcome.host_pid = static_cast<std::uint32_t>(::getpid());
  // Temporaries inside a co_await expression are destroyed twice by g++ 12: name them first.
  const wire::KeeperFrame welcome_frame{wire::Control{welcome}};
  if (!co_await send(socket, welcome_frame)) co_return;
  std::uint32_t bad = 0;
  for (;;) {
    auto frame = co_await wire::keeper_read_frame(socket);
    if (!frame) co_return;
    if (std::holds_alternative<wire::BadFrame>(*frame)) {
      const wire::KeeperFrame notice{wire::Control{wire::Control::Exited{"badFrame", ++bad}}};
      if (!co_await send(socket, notice)) co_return;
    } else if (!co_await send(socket, *frame)) {
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(asio::io_context& io, std::string name) {
  auto claimed = platform::pipe_create_first_instance(io, name);
  if (!claimed || !std::holds_alternative<platform::FirstInstanceClaim>(*claimed)) {
    std::fprintf(stderr, "cannot claim %s\n", name.c_str());
    std::exit(2);
  }
  auto claim = std::move(std::get<platform::FirstInstanceClaim>(*claimed));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    auto connection = co_await claim.accept();
    if (connection) asio::co_spawn(io, serve(std::move(*connection)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  asio::io_context io(1);
  asio::co_spawn(io, accept_loop(io, argv[1]), asio::detached);
  io.run();
  return 0;
}
