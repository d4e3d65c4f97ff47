/*
 * Runs a node from key to orderly close. run_overlay_node loads the key, chooses the relays, binds
 * the endpoint, then starts the serve or dial mode as a separate coroutine and waits for it or for
 * the parent's shutdown signal. A failure before the mode starts goes both to the status file and
 * to the caller. The coroutines talk through flags paired with a notifier: the flag is set first,
 * and a woken waiter checks the flags again.
 */
#include "lumbrel/node_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumbrel/command_line.h"
#include "lumbrel/dial_mode.h"
#include "lumbrel/node_key_file.h"
#include "lumbrel/parent_watch.h"
#include "lumbrel/serve_mode.h"
#include "lumbrel/status_file.h"

namespace pellora::lumbrel {

namespace asio = boost::asio;

namespace {

// Passes each network-change hint to the endpoint until the parent is gone.
asio::awaitable<void> network_changes(std::shared_ptr<ParentSignals> parent,
                                      std::shared_ptr<overlay::Endpoint> endpoint) {
  for (;;) {
    while (!parent->hint && !parent->shutdown) co_await parent->changed.wait();
    if (parent->shutdown || endpoint->is_closed()) co_return;
    parent->hint = false;
    // Lets the watcher thread post again. It is cleared before the endpoint is told, so a byte
    // that arrives from here on becomes a new hint.
    parent->hint_pending = false;
    endpoint->network_changed();
  }
}

}  // namespace

asio::awaitable<Status<>> run_overlay_node(NodeConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto folder = config.state_folder;
  auto key = load_or_create_key(folder);
  if (!key) {
    // The id is empty because it derives from the key that could not be loaded.
    write_status_file(folder, status_error_fields("", gantrel_start_failed, key.error()));
    co_return unexpected(key.error());
  }
  auto id = overlay::endpoint_id_text(key->public_key);

  std::vector<std::string> relay_urls;
  if (config.relays.mode != Relays::public_mode) {
    auto map = relay_map(config.relays);
    if (!map) {
      write_status_file(folder, status_error_fields(id, gantrel_start_failed, map.error()));
      co_return unexpected(map.error());
    }
    relay_urls = *map;
  }

  bool serving = std::holds_alternative<ServeMode>(config.mode);
  overlay::EndpointOptions options;
  // Only a serving node accepts connections; a dialling one names the protocol in connect_remote
  // instead.
  if (serving) options.alpns = {kGateAlpn};
  options.relay_only = config.relay_only;
  options.name_servers = config.dns_servers;
  if (config.relays.mode == Relays::public_mode) {
    // Public mode: the build's default relays (none unless configured: then direct paths only),
    // no token, and discovery through those relays.
    options.relay_urls = config.default_relays;
    options.discovery = true;
  } else {
    options.relay_urls = relay_urls;
    options.relay_token = config.relay_token;
  }
  auto endpoint = overlay::Endpoint::create(ex, *key, options);
  if (auto bound = endpoint->bind(); !bound) {
    write_status_file(folder, status_error_fields(id, gantrel_start_failed, bound.error()));
    co_return unexpected(bound.error());
  }
  OverlayNodeStartup startup;
  startup.backendMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - config.start).count());

  if (config.parent) asio::co_spawn(ex, network_changes(config.parent, endpoint), asio::detached);

  // The mode runs beside the shutdown signal; whichever ends first decides.
  struct Race {
    explicit Race(const asio::any_io_executor& e) : changed(e) {}
    // Empty while the mode is still running.
    std::optional<Status<>> mode_result;
    overlay::Notifier changed;
  };
  // Shared ownership, because after a shutdown this function can return while the mode's coroutine
  // still holds the race.
  auto race = std::make_shared<Race>(ex);
  auto mode = config.mode;
  // Captures by copy for the same reason: the coroutine must not refer to this function's locals.
  asio::co_spawn(ex, [=]() -> asio::awaitable<void> {
    Status<> result = Ok{};
    if (auto* serve_mode = std::get_if<ServeMode>(&mode)) {
      // serve() reports no failure, so result stays Ok when it returns.
      co_await serve(endpoint, serve_mode->forward, folder, startup, config.start);
    } else {
      auto& dial = std::get<DialMode>(mode);
      overlay::RemoteAddress remote{dial.remote.id, dial.remote.relay_urls, {}};
      result = co_await run_dial(endpoint, dial, remote, folder, startup, config.start);
    }
    race->mode_result = result;
    race->changed.notify();
    // With a parent, the loop below sleeps on the parent's notifier and not on the race's, so the
    // end of the mode has to be announced there as well.
    if (config.parent) config.parent->changed.notify();
  }, asio::detached);

  Status<> result = Ok{};
  for (;;) {
    // Looked at before the shutdown flag: if both are set, the mode's own result, possibly a
    // failure, is returned. A shutdown alone ends the run with Ok.
    if (race->mode_result) {
      result = *race->mode_result;
      break;
    }
    if (config.parent && config.parent->shutdown) break;
    if (config.parent) {
      co_await config.parent->changed.wait();
    } else {
      co_await race->changed.wait();
    }
  }
  endpoint->close();
  // A short grace for the CLOSE frames to leave; never more than 300 ms.
  asio::steady_timer grace(ex, std::chrono::milliseconds(50));
  boost::system::error_code ec;
  co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return result;
}

}  // namespace pellora::lumbrel
