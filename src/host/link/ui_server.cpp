/*
 * Claims the UI socket and serves the apps that connect to it. Starting fills the empty options
 * once, then spawns one accept loop that retries the claim until it holds it, numbers each
 * accepted connection and hands it to a task of its own. The loop and those tasks share one
 * UiServer, kept alive by the shared pointers they hold; it only refers to the io_context, which
 * must outlive it.
 */
#include "host/link/ui_server.h"

#include <unistd.h>

#include <algorithm>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "host/link/desktop_client.h"
#include "host/link/ui_connection.h"
#include "host/core/desktop_jobs.h"
#include "host/core/host_slots.h"
#include "host/core/resume_batch.h"
#include "host/runtime/host_rt.h"
#include "common/debug_log.h"
#include "common/process_flags.h"
#include "platform/first_instance.h"
#include "platform/link_folder.h"
#include "pellora/version.h"

namespace pellora::host {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The error code is taken and ignored, so a cancelled timer ends the wait instead of throwing
  // into the coroutine.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

std::chrono::milliseconds ui_serve_backoff(unsigned attempt) {
  // Attempt 0 waits 250 ms, attempt 3 waits 250 * 8 = 2000 ms, and from attempt 5 on it stays at
  // 250 * 32 = 8000 ms. The cap also keeps the shift within the width of unsigned.
  return kUiServeBackoffBase * (1u << std::min(attempt, kUiServeBackoffMaxShift));
}

// Later code calls these functions and dereferences `build` without checking, so options must pass
// through here before the server uses them. Fields the caller has set are kept.
UiServerOptions ui_server_defaults(UiServerOptions options) {
  if (options.name.empty()) options.name = platform::desktop_pipe_name();
  if (!options.sleep) options.sleep = timer_sleep;
  if (!options.own_session) {
    options.own_session = [] { return platform::process_session_id(::getpid()); };
  }
  if (!options.build) options.build = wire::build_id_current(kVersion);
  if (!options.crash_reports) options.crash_reports = [] { return state::crash_reports_flag(); };
  if (!options.log) {
    options.log = [](std::string_view text) { state::debug_log_echo("desktop-pipe", text); };
  }
  return options;
}

void UiServer::log(std::string_view text) const { options.log(text); }

asio::awaitable<void> UiServer::sleep(std::chrono::milliseconds d) const {
  co_await options.sleep(d);
}

bool UiServer::peer_allowed(const platform::PeerIdentity& peer) const {
  return platform::peer_is_pinned_same_user_and_session(peer, ::geteuid(), options.own_session());
}

asio::awaitable<void> desktop_pipe_accept_loop(std::shared_ptr<UiServer> server) {
  const std::string name = server->options.name;
  unsigned attempt = 0;
  std::optional<platform::FirstInstanceClaim> claim;
  while (!claim) {
    auto made = platform::desktop_pipe_server_create(server->io, name);
    std::string error;
    // A result without a claim means another process holds the name; that and an error are both
    // retried.
    if (made && std::holds_alternative<platform::FirstInstanceClaim>(*made)) {
      claim.emplace(std::get<platform::FirstInstanceClaim>(std::move(*made)));
      break;
    }
    error = made ? std::string("another process serves it") : made.error();
    server->log(fmt::format("could not serve {} (attempt {}): {}", name, attempt + 1, error));
    const auto wait = ui_serve_backoff(attempt);
    co_await server->sleep(wait);
    ++attempt;
  }
  server->log(fmt::format("serving {}", name));
  server->connections = 0;
  for (;;) {
    auto accepted = co_await claim->accept();
    if (!accepted) {
      server->log(fmt::format("accept failed: {}", accepted.error()));
      // The pause keeps a lasting accept failure from becoming a busy loop; the claim is kept.
      co_await server->sleep(kUiAcceptRetry);
      continue;
    }
    // Numbers start at 1, because the link uses 0 for no claim.
    const std::uint64_t number = ++server->connections;
    auto strand = asio::make_strand(server->io);
    auto socket = std::make_shared<UiSocket>(std::move(accepted->socket));
    asio::co_spawn(strand,
                   desktop_pipe_serve_client(server, number, std::move(socket),
                                             std::move(accepted->peer)),
                   asio::detached);
  }
}

void ui_server_start(asio::io_context& io, std::shared_ptr<PipeLink> link, UiServerOptions options) {
  auto server = std::shared_ptr<UiServer>(
      new UiServer{io, std::move(link), ui_server_defaults(std::move(options))});
  asio::co_spawn(io, desktop_pipe_accept_loop(std::move(server)), asio::detached);
}

}  // namespace pellora::host
