/*
 * Turns the account, relay, certificate authority and port-bridge records into ordered JSON and
 * reads them back. The writers add their keys in a fixed order, which ordered_json keeps. Each
 * struct reader first resets its target and then hands read_record a list of fields bound to that
 * target, so a key that may be left out ends up with the struct's default. The server side of a
 * bridge is read by matching its name instead.
 */
#include "host/records/network_records.h"

namespace pellora::state {

using nlohmann::ordered_json;

OverlayRelays overlay_relays_public() { return OverlayRelays{"public", {}, std::nullopt}; }

ordered_json to_ordered_json(const AccountDevice& v) {
  ordered_json o = ordered_json::object();
  o["deviceId"] = v.device_id;
  o["name"] = v.name;
  o["platform"] = v.platform;
  // Without a time the key is still written, as null, unlike sshKeyFp below, which is left out.
  // Both arms are ordered_json because the conditional needs one common type.
  o["lastSeenAt"] = v.last_seen_at ? ordered_json(*v.last_seen_at) : ordered_json(nullptr);
  o["pairedHere"] = v.paired_here;
  o["enrolledHere"] = v.enrolled_here;
  o["reachableHere"] = v.reachable_here;
  if (v.ssh_key_fp) o["sshKeyFp"] = *v.ssh_key_fp;
  return o;
}

ordered_json to_ordered_json(const OverlayRelays& v) {
  ordered_json o = ordered_json::object();
  o["mode"] = v.mode;
  o["urls"] = v.urls;
  if (v.token) o["token"] = *v.token;
  return o;
}

ordered_json to_ordered_json(const StoredAccountCa& v) {
  ordered_json o = ordered_json::object();
  o["publicKey"] = v.public_key;
  o["fingerprint"] = v.fingerprint;
  o["installedAt"] = v.installed_at;
  o["installedBy"] = v.installed_by;
  return o;
}

ordered_json to_ordered_json(const PortBridge& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.id;
  o["port"] = v.port;
  // These names must match the list in the PortBridgeServer reader, or a written bridge could not
  // be read back.
  o["server"] = v.server == PortBridgeServer::Host ? "host" : "client";
  if (v.label) o["label"] = *v.label;
  o["enabled"] = v.enabled;
  return o;
}

ordered_json to_ordered_json(const DevicePortBridging& v) {
  ordered_json o = ordered_json::object();
  o["enabled"] = v.enabled;
  // Each bridge goes through the PortBridge writer above; no bridges give an empty array, not a
  // missing key.
  o["bridges"] = ordered_array(v.bridges);
  o["autoDisableMinutes"] = v.auto_disable_minutes;
  o["keepAlive"] = v.keep_alive;
  return o;
}

Status<> read_json(sj::Value v, AccountDevice& out) {
  out = AccountDevice{};
  // The closing 3 is the shortest array form: deviceId, name and platform must be there, and up to
  // five more values may follow in this order. Two or nine elements are refused.
  return read_record(v, {"AccountDevice",
                         {sj::required("deviceId", out.device_id), sj::required("name", out.name),
                          sj::required("platform", out.platform),
                          sj::optional("lastSeenAt", out.last_seen_at),
                          sj::defaulted("pairedHere", out.paired_here),
                          sj::defaulted("enrolledHere", out.enrolled_here),
                          sj::defaulted("reachableHere", out.reachable_here),
                          sj::optional("sshKeyFp", out.ssh_key_fp)},
                         3});
}

Status<> read_json(sj::Value v, OverlayRelays& out) {
  out = OverlayRelays{};
  return read_record(v, {"OverlayRelays",
                         {sj::required("mode", out.mode), sj::defaulted("urls", out.urls),
                          sj::optional("token", out.token)},
                         1});
}

Status<> read_json(sj::Value v, StoredAccountCa& out) {
  out = StoredAccountCa{};
  // The closing 0 asks for every field, so the array form has exactly four elements.
  return read_record(v, {"StoredAccountCa",
                         {sj::required("publicKey", out.public_key),
                          sj::required("fingerprint", out.fingerprint),
                          sj::required("installedAt", out.installed_at),
                          sj::required("installedBy", out.installed_by)},
                         0});
}

Status<> read_json(sj::Value v, PortBridgeServer& out) {
  // The index follows the order of this list, 0 for host and 1 for client, so reordering the names
  // alone would swap the two below. On an error out keeps its old value.
  auto index = read_variant_name(v, "PortBridgeServer", {"host", "client"});
  if (!index) return unexpected(std::move(index).error());
  out = *index == 0 ? PortBridgeServer::Host : PortBridgeServer::Client;
  return Ok{};
}

Status<> read_json(sj::Value v, PortBridge& out) {
  out = PortBridge{};
  // An array of three, such as ["b1", 8080, "host"], leaves label absent and enabled at its
  // default, true.
  return read_record(v, {"PortBridge",
                         {sj::required("id", out.id), sj::required("port", out.port),
                          sj::required("server", out.server), sj::optional("label", out.label),
                          sj::defaulted("enabled", out.enabled)},
                         3});
}

Status<> read_json(sj::Value v, DevicePortBridging& out) {
  out = DevicePortBridging{};
  // An empty object reads as all defaults, but an empty array is refused, since the array form
  // needs at least one element.
  return read_record(v, {"DevicePortBridging",
                         {sj::defaulted("enabled", out.enabled), sj::defaulted("bridges", out.bridges),
                          sj::defaulted("autoDisableMinutes", out.auto_disable_minutes),
                          sj::defaulted("keepAlive", out.keep_alive)},
                         1});
}

Status<> read_account_devices(sj::Value v, std::vector<AccountDevice>& out) {
  // Cleared first, so that null does not leave the caller's earlier entries in place.
  out.clear();
  if (v.is_null()) return Ok{};
  return sj::read_value(v, out);
}

}  // namespace pellora::state
