#pragma once
// The host core's keeper link: the live client, connected or started on demand under "pty client".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "host/sessions/keeper_client.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

// The live keeper client, connecting to the keeper or starting it when needed. Never fails: without
// a keeper it logs "no terminal keeper ({}); sessions open in the app" and returns none. Returns none
// once the core is shutting down. A keeper of an earlier build that has nothing to do is retired.
std::shared_ptr<KeeperClient> keeper_link_get(host::HostCore& core);

// Gives the client its core and removes keeper copies other than the one in use.
void keeper_link_register(host::HostCore& core, const std::shared_ptr<KeeperClient>& client);

// (keeper pid, route count) when "pty client" is free at once and a live client is there.
std::optional<std::pair<std::uint32_t, std::size_t>> pty_client_status(host::HostCore& core);

}  // namespace pellora::sessions
