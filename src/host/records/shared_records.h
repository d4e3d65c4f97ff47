#pragma once
// The identity a device presents when it asks to pair, and a launcher as the user submits it for
// saving. Both only come in: they are read from JSON and never written by this program.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/records/record_json.h"

namespace pellora::state {

struct DeviceIdentity {
  std::string id;
  std::string name;
  std::string platform;
  bool operator==(const DeviceIdentity&) const = default;
};

struct LauncherDraft {
  std::optional<std::string> id;  // none: a new launcher
  std::string name;
  std::string command;
  std::string shell_id;
  bool operator==(const LauncherDraft&) const = default;
};

Status<> read_json(sj::Value v, DeviceIdentity& out);
Status<> read_json(sj::Value v, LauncherDraft& out);

// From JSON text, or from a value already parsed as part of a larger message; the same rules.
Expected<DeviceIdentity> device_identity_from_text(std::string_view text);
Expected<DeviceIdentity> device_identity_from_value(const nlohmann::json& value);
Expected<LauncherDraft> launcher_draft_from_text(std::string_view text);
Expected<LauncherDraft> launcher_draft_from_value(const nlohmann::json& value);

}  // namespace pellora::state
