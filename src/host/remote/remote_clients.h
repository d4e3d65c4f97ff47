#pragma once
// The registry of connected remote clients (in the host core, behind "remote clients") as the
// output road uses it: a connection's entry with its outgoing queue, its device once it has
// authenticated, and the sessions it attached; sending a device message to one client; and the
// fan-out of session output to the authenticated clients that attached the session.
//
// Only clients with a device id count for session pushes. No function here holds "remote clients"
// while it takes another lock of the core, and none is called with "desktop state" held.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/host_core.h"
#include "host/records/gate_identity.h"
#include "host/remote/server_message.h"
#include "host/model/channel.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::remote {

// Adds a connection's entry (replacing one of the same id): the gate's identity, its queue and its
// close request, the registration time as its last message, and the next connection number.
void register_remote_client(host::HostCore& core, const std::string& client_id,
                            state::GateIdentity identity, std::function<bool(std::string)> outgoing,
                            std::function<void()> close);
// The same with an empty identity and a channel as the queue, whose receiving end is returned; a
// close request closes the channel.
sessions::Receiver<std::string> remote_client_connect(host::HostCore& core,
                                                      const std::string& client_id);
// Takes the entry out; none for an unknown client.
std::optional<host::RemoteClient> remote_client_take(host::HostCore& core,
                                                     const std::string& client_id);
// Takes out every entry of the device.
std::vector<host::RemoteClient> remote_clients_take_device(host::HostCore& core,
                                                           const std::string& device_id);
// Whether any entry has this device id.
bool remote_device_connected(host::HostCore& core, const std::string& device_id);
// Stamps the client's last message with the core's clock; nothing for an unknown client.
void remote_client_touch(host::HostCore& core, const std::string& client_id);
// A copy of what the gate said about the client; none for an unknown client.
std::optional<state::GateIdentity> remote_client_identity(host::HostCore& core,
                                                          const std::string& client_id);
// Marks the client paired or authenticated as the device; `paired` also clears the identity's
// pairing flag. Nothing for an unknown client.
void remote_client_set_device(host::HostCore& core, const std::string& client_id,
                              const std::string& device_id, bool paired);
// The request id of the auth that came in the client's URL.
std::optional<std::string> remote_client_query_auth(host::HostCore& core,
                                                    const std::string& client_id);
void remote_client_set_query_auth(host::HostCore& core, const std::string& client_id,
                                  const std::string& request_id);
// Asks every connection to close and empties the registry (the host's end).
void remote_clients_close_all(host::HostCore& core);
// Gives the connection its paired device's id; nothing for an unknown client.
void remote_client_authenticate(host::HostCore& core, const std::string& client_id,
                                const std::string& device_id);
// Adds the session to, or removes it from, the client's attached set; nothing for an unknown client.
void remote_client_set_attached(host::HostCore& core, const std::string& client_id,
                                const std::string& session_id, bool attached);
// Removes the entry; its queue closes once the registry's sending end is gone.
void remote_client_forget(host::HostCore& core, const std::string& client_id);

// The clients that have a device id and have the session attached, in client id order.
std::vector<std::string> remote_clients_attached_to(host::HostCore& core,
                                                    const std::string& session_id);
// The clients that have a device id, in client id order.
std::vector<std::string> remote_clients_authenticated(host::HostCore& core);
// Whether any client that has a device id has the session attached.
bool remote_session_watched(host::HostCore& core, const std::string& session_id);

// Queues an already serialised message on the client's queue; a client that is gone is skipped.
void send_text_to_remote_client(host::HostCore& core, const std::string& client_id,
                                std::string text);
// Serialises the message and queues it on the client's queue; a client that is gone is skipped.
void send_to_remote_client(host::HostCore& core, const std::string& client_id,
                           const ServerMessage& message);

// Sends "session.output" {sessionId, data, offset} to every client that has a device id and has
// the session attached. The message is serialised once; each client gets its own copy.
void broadcast_session_output(host::HostCore& core, const std::string& session_id,
                              std::string_view text, std::uint64_t offset);

}  // namespace pellora::remote
