/*
 * Keeps the table of connected remote clients and delivers text to them. An entry starts at
 * registration with its identity and its send and close callbacks, gains a device id on
 * authentication, and leaves by being taken out. One lock guards the table, and each function
 * takes it for its own lookup or change. The send and close callbacks are copied or moved out
 * first and run with the lock released. Results are therefore snapshots: a client listed a moment
 * ago may already be gone when it is used.
 */
#include "host/remote/remote_clients.h"

#include <map>
#include <memory>
#include <utility>

#include "host/core/host_core.h"

namespace pellora::remote {

void register_remote_client(host::HostCore& core, const std::string& client_id,
                            state::GateIdentity identity, std::function<bool(std::string)> outgoing,
                            std::function<void()> close) {
  host::RemoteClient entry;
  entry.gate_identity = std::move(identity);
  entry.outgoing = std::move(outgoing);
  entry.close = std::move(close);
  entry.last_message_ms = core.clock();
  entry.seq = core.remote_client_counter.fetch_add(1);
  // Declared outside the locked block so that an entry displaced under the same id is destroyed,
  // callbacks included, after the lock is released.
  host::RemoteClient replaced;
  {
    host::NamedGuard guard(core.remote_clients_lock);
    auto& slot = core.remote_clients.by_client_id[client_id];
    replaced = std::exchange(slot, std::move(entry));
  }
}

sessions::Receiver<std::string> remote_client_connect(host::HostCore& core,
                                                      const std::string& client_id) {
  auto [sender, receiver] = sessions::make_channel<std::string>();
  // std::function needs copyable callables, and both callbacks must act on the same sender, hence
  // the shared pointer.
  auto shared = std::make_shared<sessions::Sender<std::string>>(std::move(sender));
  register_remote_client(
      core, client_id, state::GateIdentity{},
      [shared](std::string text) { return shared->send(std::move(text)); },
      [shared] { shared->reset(); });
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

std::optional<host::RemoteClient> remote_client_take(host::HostCore& core,
                                                     const std::string& client_id) {
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  if (it == core.remote_clients.by_client_id.end()) return std::nullopt;
  // Moved out before the erase destroys the slot; close is not called here, so that is left to the
  // caller.
  host::RemoteClient gone = std::move(it->second);
  core.remote_clients.by_client_id.erase(it);
  return gone;
}

std::vector<host::RemoteClient> remote_clients_take_device(host::HostCore& core,
                                                           const std::string& device_id) {
  std::vector<host::RemoteClient> taken;
  host::NamedGuard guard(core.remote_clients_lock);
  auto& clients = core.remote_clients.by_client_id;
  for (auto it = clients.begin(); it != clients.end();) {
    // An absent device id never equals a string, so clients that have not authenticated are passed
    // over.
    if (it->second.device_id == device_id) {
      taken.push_back(std::move(it->second));
      // erase returns the next valid iterator, which is why the loop header does not advance.
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

bool remote_device_connected(host::HostCore& core, const std::string& device_id) {
  host::NamedGuard guard(core.remote_clients_lock);
  for (const auto& [id, client] : core.remote_clients.by_client_id) {
    if (client.device_id == device_id) return true;
  }
  return false;
}

void remote_client_touch(host::HostCore& core, const std::string& client_id) {
  // The clock is read before locking, which keeps the locked part to the lookup and one store.
  const std::int64_t now = core.clock();
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  if (it != core.remote_clients.by_client_id.end()) it->second.last_message_ms = now;
}

std::optional<state::GateIdentity> remote_client_identity(host::HostCore& core,
                                                          const std::string& client_id) {
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  if (it == core.remote_clients.by_client_id.end()) return std::nullopt;
  return it->second.gate_identity;
}

void remote_client_set_device(host::HostCore& core, const std::string& client_id,
                              const std::string& device_id, bool paired) {
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  if (it == core.remote_clients.by_client_id.end()) return;
  it->second.device_id = device_id;
  // Once pairing has succeeded the connection no longer counts as pairing; with paired false the
  // flag keeps its value.
  if (paired) it->second.gate_identity.pairing = false;
}

std::optional<std::string> remote_client_query_auth(host::HostCore& core,
                                                    const std::string& client_id) {
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  if (it == core.remote_clients.by_client_id.end()) return std::nullopt;
  return it->second.query_auth_request_id;
}

void remote_client_set_query_auth(host::HostCore& core, const std::string& client_id,
                                  const std::string& request_id) {
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  if (it != core.remote_clients.by_client_id.end()) it->second.query_auth_request_id = request_id;
}

void remote_clients_close_all(host::HostCore& core) {
  std::map<std::string, host::RemoteClient> gone;
  {
    host::NamedGuard guard(core.remote_clients_lock);
    // Swapping empties the table in one step, so the callbacks below run without the lock. A
    // client registered after the swap lands in the new, empty table and is not closed by this
    // call.
    gone.swap(core.remote_clients.by_client_id);
  }
  for (auto& [id, client] : gone) {
    if (client.close) client.close();
  }
}

void remote_client_authenticate(host::HostCore& core, const std::string& client_id,
                                const std::string& device_id) {
  host::NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  // Sets only the device id; unlike remote_client_set_device, it cannot clear the pairing flag.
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

// Discards the taken entry, so its callbacks are destroyed after the lock is released; an unknown
// id does nothing.
void remote_client_forget(host::HostCore& core, const std::string& client_id) {
  (void)remote_client_take(core, client_id);
}

std::vector<std::string> remote_clients_attached_to(host::HostCore& core,
                                                    const std::string& session_id) {
  std::vector<std::string> ids;
  host::NamedGuard guard(core.remote_clients_lock);
  for (const auto& [client_id, client] : core.remote_clients.by_client_id) {
    // Attachment alone is not enough: a client without a device id gets no session output.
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

// Applies the same test as remote_clients_attached_to, but stops at the first match and builds no
// list.
bool remote_session_watched(host::HostCore& core, const std::string& session_id) {
  host::NamedGuard guard(core.remote_clients_lock);
  for (const auto& [client_id, client] : core.remote_clients.by_client_id) {
    if (client.device_id && client.attached.count(session_id) != 0) return true;
  }
  return false;
}

void send_text_to_remote_client(host::HostCore& core, const std::string& client_id,
                                std::string text) {
  std::function<bool(std::string)> outgoing;
  {
    host::NamedGuard guard(core.remote_clients_lock);
    auto it = core.remote_clients.by_client_id.find(client_id);
    if (it == core.remote_clients.by_client_id.end()) return;
    // Copying the callback keeps what it captured alive if another thread removes the client
    // before the call below.
    outgoing = it->second.outgoing;
  }
  if (outgoing) (void)outgoing(std::move(text));
}

void send_to_remote_client(host::HostCore& core, const std::string& client_id,
                           const ServerMessage& message) {
  send_text_to_remote_client(core, client_id, server_message_text(message));
}

void broadcast_session_output(host::HostCore& core, const std::string& session_id,
                              std::string_view text, std::uint64_t offset) {
  const std::vector<std::string> clients = remote_clients_attached_to(core, session_id);
  // With nobody attached, the cost of building the message is skipped.
  if (clients.empty()) return;
  const std::string message = session_output_text(session_id, text, offset);
  // The message is built once and copied for each send. Every send looks its client up again, so
  // with three watchers the lock is taken four times in all, and a client that has left since the
  // listing is silently skipped.
  for (const auto& client_id : clients) send_text_to_remote_client(core, client_id, message);
}

}  // namespace pellora::remote
