/*
 * Converts a stored device to and from one flat JSON object, in which the device row's keys and
 * the record's own keys are siblings. Both directions hand the row part to the DeviceEntry code
 * and treat just the other keys here.
 */
#include "host/records/stored_device.h"

#include <fmt/format.h>

namespace pellora::state {

nlohmann::ordered_json to_ordered_json(const StoredDevice& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so this call must come first for the row's keys to lead
  // the object.
  append_device_entry(o, v.entry);
  o["publicKey"] = v.public_key;
  if (v.push_token) o["pushToken"] = *v.push_token;
  if (v.push_token_updated_at) o["pushTokenUpdatedAt"] = *v.push_token_updated_at;
  if (v.push_seal_key) o["pushSealKey"] = *v.push_seal_key;
  if (v.push_grant) o["pushGrant"] = *v.push_grant;
  if (v.account) o["account"] = *v.account;
  if (v.android_id_hash) o["androidIdHash"] = *v.android_id_hash;
  return o;
}

Status<> read_json(sj::Value v, StoredDevice& out) {
  out = StoredDevice{};
  if (!v.is_object()) {
    return unexpected(record_error(
        "StoredDevice", fmt::format("expected an object, found {}{}", v.describe(), position_of(v))));
  }
  if (auto st = read_record(v, {"StoredDevice",
                                {sj::defaulted("publicKey", out.public_key),
                                 sj::optional("pushToken", out.push_token),
                                 sj::optional("pushTokenUpdatedAt", out.push_token_updated_at),
                                 sj::optional("pushSealKey", out.push_seal_key),
                                 sj::optional("pushGrant", out.push_grant),
                                 sj::optional("account", out.account),
                                 sj::optional("androidIdHash", out.android_id_hash)},
                                0});
      !st) {
    return st;
  }
  // The same object is read a second time for the row; a failure here leaves the keys above
  // already filled in out.
  return read_json(v, out.entry);
}

}  // namespace pellora::state
