#pragma once
// The requests of an authenticated device: each kind is mapped to one host operation, and the
// outcome says what the connection gets back: nothing, one message, or a failure that the intake
// answers as a "COMMAND_FAILED" error with the failure's sentence.

#include <string>
#include <variant>

#include "host/remote/client_message.h"
#include "host/remote/server_message.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::devices {

struct NoReply {};
struct Failure {
  std::string message;
};
using DispatchOutcome = std::variant<NoReply, remote::ServerMessage, Failure>;

// Runs on the connection's turn; holds no lock while the operation runs.
DispatchOutcome dispatch_client_message(host::HostCore& core, const std::string& client_id,
                                        remote::ClientMessage message);

// The current workspace snapshot as devices receive it.
remote::SnapshotJson device_snapshot(host::HostCore& core);

}  // namespace pellora::devices
