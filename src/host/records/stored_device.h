#pragma once
// One paired device as the state file keeps it: the device row's keys, then its key and push
// values. pushGrant is a secret; sealing it at rest is the state file's business, this record holds
// it plain.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/records/record_json.h"
#include "host/records/workspace_records.h"

namespace pellora::state {

struct StoredDevice {
  DeviceEntry entry;
  std::string public_key;  // empty when missing
  std::optional<std::string> push_token;
  std::optional<std::string> push_token_updated_at;
  std::optional<std::string> push_seal_key;
  std::optional<std::string> push_grant;
  std::optional<std::string> account;
  std::optional<std::string> android_id_hash;
  bool operator==(const StoredDevice&) const = default;
};

nlohmann::ordered_json to_ordered_json(const StoredDevice& v);
// An object only: its own keys first, then the device row from the same object.
Status<> read_json(sj::Value v, StoredDevice& out);

}  // namespace pellora::state
