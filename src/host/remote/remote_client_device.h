#pragma once
// The paired device behind a connected remote client.

#include <optional>
#include <string>

namespace pellora::host {
struct HostCore;
}

namespace pellora::remote {

// The device id recorded when the client authenticated; none for an unknown or unauthenticated
// client.
std::optional<std::string> remote_client_device_id(host::HostCore& core, const std::string& client_id);

}  // namespace pellora::remote
