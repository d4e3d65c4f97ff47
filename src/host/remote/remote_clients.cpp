#include "host/remote/remote_clients.h"

#include <utility>

#include "host/core/host_core.h"

namespace pellora::remote {

sessions::Receiver<std::string> remote_client_connect(host::HostCore& core,
                                                      const std::string& client_id) {
  auto [sender, receiver] = sessions::make_channel<std::string>();
  host::RemoteClientEntry entry;
  entry.outgoing = std::move(sender);
  host::RemoteClientEntry replaced;
  {
    host::NamedGuard guard(core.remote_clients_lock);
    auto& slot = core.remote_clients.by_client_id[client_id];
    replaced = std::exchange(slot, std::move(entry));
  }
  return std::move(receiver);
}

void remote_client_authenticate(host::HostCore& core, const std::string& client_id,
                                const std::string& device_id) {
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  if (it != core.remote_clients.by_client_id.end()) it->second.device_id = device_id;
}

void remote_client_set_attached(host::HostCore& core, const std::string& client_id,
                                const std::string& session_id, bool attached) {
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  if (it == core.remote_clients.by_client_id.end()) return;
  if (attached) {
    it->second.attached.insert(session_id);
  } else {
    it->second.attached.erase(session_id);
  }
}

void remote_client_forget(host::HostCore& core, const std::string& client_id) {
  host::RemoteClientEntry gone;
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  if (it == core.remote_clients.by_client_id.end()) return;
  gone = std::move(it->second);
  core.remote_clients.by_client_id.erase(it);
}

std::vector<std::string> remote_clients_attached_to(host::HostCore& core,
                                                    const std::string& session_id) {
  std::vector<std::string> ids;
  host::NamedGuard guard(core.remote_clients_lock);
  for (const auto& [client_id, client] : core.remote_clients.by_client_id) {
    if (client.device_id && client.attached.count(session_id) != 0) ids.push_back(client_id);
  }
  return ids;
}

std::vector<std::string> remote_clients_authenticated(host::HostCore& core) {
  std::vector<std::string> ids;
  host::NamedGuard guard(core.remote_clients_lock);
  for (const auto& [client_id, client] : core.remote_clients.by_client_id) {
    if (client.device_id) ids.push_back(client_id);
  }
  return ids;
}

bool remote_session_watched(host::HostCore& core, const std::string& session_id) {
  host::NamedGuard guard(core.remote_clients_lock);
  for (const auto& [client_id, client] : core.remote_clients.by_client_id) {
    if (client.device_id && client.attached.count(session_id) != 0) return true;
  }
  return false;
}

void send_text_to_remote_client(host::HostCore& core, const std::string& client_id,
                                std::string text) {
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  if (it == core.remote_clients.by_client_id.end()) return;
  (void)it->second.outgoing.send(std::move(text));
}

void send_to_remote_client(host::HostCore& core, const std::string& client_id,
                           const ServerMessage& message) {
  send_text_to_remote_client(core, client_id, server_message_text(message));
}

void broadcast_session_output(host::HostCore& core, const std::string& session_id,
                              std::string_view text, std::uint64_t offset) {
  const std::vector<std::string> clients = remote_clients_attached_to(core, session_id);
  if (clients.empty()) return;
  const std::string message = session_output_text(session_id, text, offset);
  for (const auto& client_id : clients) send_text_to_remote_client(core, client_id, message);
}

}  // namespace pellora::remote
