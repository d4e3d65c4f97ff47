/*
 * Undoes what a connection or a paired device left in shared state: registry entries, viewports,
 * bridge reports and port holds. Both functions take registry entries out first and then work on
 * what they took, so a connection already taken by remove_paired_device is unknown to
 * unregister_remote_client. Locks are held for short blocks one after another, and results are
 * gathered inside them and broadcast outside.
 */
#include "host/devices/device_registry.h"

#include <optional>
#include <utility>
#include <vector>

#include "host/core/host_core.h"
#include "host/core/host_slots.h"
#include "host/remote/remote_clients.h"
#include "host/remote/server_message.h"
#include "host/road/viewports.h"
#include "host/store/save_rollback.h"

namespace pellora::devices {

using host::HostCore;
using host::NamedGuard;

namespace {

void reload_and_broadcast(HostCore& core, const std::shared_ptr<HostCore>& shared) {
  const auto& reload = state::host_slots().bridge_reload;
  // Without a shared pointer the reload is left out, but the broadcast still goes out.
  if (reload && shared) reload(shared);
  core.road.broadcast_desktop_state(core);
}

std::shared_ptr<HostCore> shared_of(HostCore& core) {
  try {
    // shared_from_this throws when no shared_ptr owns the core; that becomes a null result here,
    // so cleanup can still finish.
    return core.shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return nullptr;
  }
}

}  // namespace

void unregister_remote_client(HostCore& core, const std::string& client_id) {
  std::optional<host::RemoteClient> gone = remote::remote_client_take(core, client_id);
  if (!gone) return;
  const std::optional<std::string> device_id = gone->device_id;
  const std::uint64_t seq = gone->seq;
  // The id and the number were copied out above, so the entry and its callbacks are destroyed
  // before any lock below is taken.
  gone.reset();

  const sessions::ViewerKey key = sessions::ViewerKey::remote(device_id.value_or(client_id));
  std::vector<std::pair<std::string, wire::GridEpoch>> grids;
  {
    NamedGuard guard(core.desktop_state_lock);
    const auto now = core.monotonic_now();
    for (auto& [id, live] : core.desktop_state.sessions) {
      if (live.viewports.count(key) == 0) continue;
      stream::viewport_release(live, key);
      // The session is changed here, but its new grid is only collected; the broadcasts wait until
      // the lock is released.
      if (auto grid = stream::reassign_grid_owner(live, {key}, now)) grids.emplace_back(id, *grid);
    }
  }
  for (const auto& [id, grid] : grids) core.road.broadcast_session_grid(core, id, grid);
  if (!device_id) return;

  // The entry was taken out above, so this asks about the device's other connections. While one
  // remains, its report and hold are left alone.
  if (!remote::remote_device_connected(core, *device_id)) {
    {
      NamedGuard guard(core.device_bridge_reports_lock);
      core.device_bridge_reports.by_device.erase(*device_id);
    }
    bool hold = false;
    {
      NamedGuard guard(core.desktop_state_lock);
      for (const auto& device : core.desktop_state.store.state.devices) {
        if (device.entry.id != *device_id) continue;
        // Both settings must be on. A device with no stored row keeps false, so any hold it had is
        // erased below.
        hold = device.entry.port_bridging.enabled && device.entry.port_bridging.keep_alive;
        break;
      }
    }
    NamedGuard guard(core.held_devices_lock);
    if (hold) {
      core.held_devices.by_device[*device_id] = {seq, core.clock()};
    } else {
      core.held_devices.by_device.erase(*device_id);
    }
  }
  reload_and_broadcast(core, shared_of(core));
}

Status<> remove_paired_device(HostCore& core, const std::string& device_id,
                              const std::function<void()>& after_save) {
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& store = core.desktop_state.store;
    if (auto saved = state::save_or_roll_back(std::tie(store.state.devices), [&] {
          // An id that matches no row still leads to a save and counts as success.
          std::erase_if(store.state.devices,
                        [&](const state::StoredDevice& d) { return d.entry.id == device_id; });
          return state::store_save_state(store);
        });
        !saved) {
      return saved;
    }
  }
  if (after_save) after_save();
  core.devices.gate_write_access_files(core);
  ++core.devices.gate_access_file_writes;
  std::vector<host::RemoteClient> taken = remote::remote_clients_take_device(core, device_id);
  const std::string removed = remote::server_message_text(remote::DeviceRemoved{});
  for (auto& client : taken) {
    // The notice is queued before the close is asked for; in the other order the device might not
    // receive it.
    if (client.outgoing) (void)client.outgoing(removed);
    if (client.close) client.close();
  }
  taken.clear();
  {
    NamedGuard guard(core.device_bridge_reports_lock);
    core.device_bridge_reports.by_device.erase(device_id);
  }
  reload_and_broadcast(core, shared_of(core));
  return Ok{};
}

}  // namespace pellora::devices
