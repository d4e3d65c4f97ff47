#pragma once
// The ends of a device connection's registry entry: a connection that leaves, and a paired device
// that is removed (with every connection it has open).

#include <functional>
#include <string>

#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::devices {

// Takes the entry out and drops the viewports it held (keyed by its device, else by its client
// id), broadcasting the grids that changed. For a device's last connection: drops its bridge
// report, holds its ports when its bridging is enabled and kept alive (else releases the hold),
// then reloads the bridges and broadcasts the desktop state. Nothing for an unknown client.
void unregister_remote_client(host::HostCore& core, const std::string& client_id);

// Removes the paired device and saves. When the save fails the device is put back and the failure
// returned; nothing else changed. Otherwise `after_save` runs, then this rewrites the gate's access files, sends "device.removed" to
// each of the device's connections and asks them to close, drops its bridge report, reloads the
// bridges and broadcasts the desktop state.
Status<> remove_paired_device(host::HostCore& core, const std::string& device_id,
                              const std::function<void()>& after_save = {});

}  // namespace pellora::devices
