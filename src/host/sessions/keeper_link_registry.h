#pragma once
// The host core's keeper link: the live client, connected or started on demand under "pty client".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "host/consoles/keeper_client.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

// The live keeper client, connecting to the keeper or starting it when needed. Never fails: without
// a keeper it logs "no terminal keeper ({}); sessions open in the app" and returns none. Returns none
// once the core is shutting down. A keeper of an earlier build that has nothing to do is retired.
std::shared_ptr<KeeperClient> keeper_link_get(host::HostCore& core);

// What the host does when the keeper asks it to hand its sessions over (prepareHandoff): its
// hand-over for an update. Process-wide; empty until the host sets it, and then nothing is done.
using KeeperHandoffAction = std::function<void(const std::shared_ptr<host::HostCore>&)>;
void keeper_link_handoff_action_set(KeeperHandoffAction action);

// Gives the client its core and its hand-over callback (which runs the hand-over action for that
// core while the core exists), and removes keeper copies other than the one in use. Every link the
// host makes passes here, whether at start or later through keeper_link_get.
void keeper_link_register(host::HostCore& core, const std::shared_ptr<KeeperClient>& client);

// (keeper pid, route count) when "pty client" is free at once and a live client is there.
std::optional<std::pair<std::uint32_t, std::size_t>> pty_client_status(host::HostCore& core);

}  // namespace pellora::sessions
