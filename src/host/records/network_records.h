#pragma once
// The account, relay and port-bridge records that the state file keeps.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/records/record_json.h"

namespace pellora::state {

// One device of the account's device list.
struct AccountDevice {
  std::string device_id;
  std::string name;
  std::string platform;
  std::optional<std::int64_t> last_seen_at;  // written as null when absent
  bool paired_here = false;
  bool enrolled_here = false;
  bool reachable_here = false;
  std::optional<std::string> ssh_key_fp;  // omitted when absent
  bool operator==(const AccountDevice&) const = default;
};

// The relay setting of the overlay node; the token is a credential.
struct OverlayRelays {
  std::string mode;
  std::vector<std::string> urls;
  std::optional<std::string> token;  // omitted when absent
  bool operator==(const OverlayRelays&) const = default;
};

// The built-in relay setting: mode "public", no urls, no token.
OverlayRelays overlay_relays_public();

// The trusted account certificate authority.
struct StoredAccountCa {
  std::string public_key;
  std::string fingerprint;
  std::string installed_at;
  std::string installed_by;
  bool operator==(const StoredAccountCa&) const = default;
};

enum class PortBridgeServer : std::uint8_t { Host, Client };

// One port bridge of a device.
struct PortBridge {
  std::string id;
  std::uint16_t port = 0;
  PortBridgeServer server = PortBridgeServer::Host;
  std::optional<std::string> label;  // omitted when absent
  bool enabled = true;
  bool operator==(const PortBridge&) const = default;
};

// A device's port-bridge settings.
struct DevicePortBridging {
  bool enabled = false;
  std::vector<PortBridge> bridges;
  std::uint32_t auto_disable_minutes = 5;
  bool keep_alive = false;
  bool operator==(const DevicePortBridging&) const = default;
};

nlohmann::ordered_json to_ordered_json(const AccountDevice& v);
nlohmann::ordered_json to_ordered_json(const OverlayRelays& v);
nlohmann::ordered_json to_ordered_json(const StoredAccountCa& v);
nlohmann::ordered_json to_ordered_json(const PortBridge& v);
nlohmann::ordered_json to_ordered_json(const DevicePortBridging& v);

Status<> read_json(sj::Value v, AccountDevice& out);
Status<> read_json(sj::Value v, OverlayRelays& out);
Status<> read_json(sj::Value v, StoredAccountCa& out);
Status<> read_json(sj::Value v, PortBridgeServer& out);
Status<> read_json(sj::Value v, PortBridge& out);
Status<> read_json(sj::Value v, DevicePortBridging& out);

// The account's device list after the key accountDevices: null reads as an empty list.
Status<> read_account_devices(sj::Value v, std::vector<AccountDevice>& out);

}  // namespace pellora::state
