/*
 * Looks up one client under the table's lock and returns a copy of its device id, which stays
 * valid after the client is removed.
 */
#include "host/remote/remote_client_device.h"

#include "host/core/host_core.h"

namespace pellora::remote {

std::optional<std::string> remote_client_device_id(host::HostCore& core, const std::string& client_id) {
  host::NamedGuard guard(core.remote_clients_lock);
  const auto& clients = core.remote_clients.by_client_id;
  auto it = clients.find(client_id);
  if (it == clients.end()) return std::nullopt;
  return it->second.device_id;
}

}  // namespace pellora::remote
