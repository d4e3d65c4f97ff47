/*
 * Reads device identities and launcher drafts, from JSON text or from a value already parsed. Both
 * ways end in the read_json functions here, since a parsed value is first written out as text and
 * read again.
 */
#include "host/records/shared_records.h"

namespace pellora::state {

Status<> read_json(sj::Value v, DeviceIdentity& out) {
  out = DeviceIdentity{};
  return read_record(v, {"DeviceIdentity",
                         {sj::required("id", out.id), sj::required("name", out.name),
                          sj::required("platform", out.platform)},
                         0});
}

Status<> read_json(sj::Value v, LauncherDraft& out) {
  out = LauncherDraft{};
  // The array form needs all four elements with id first, although an object may leave id out.
  return read_record(v, {"LauncherDraft",
                         {sj::optional("id", out.id), sj::required("name", out.name),
                          sj::required("command", out.command),
                          sj::required("shellId", out.shell_id)},
                         0});
}

Expected<DeviceIdentity> device_identity_from_text(std::string_view text) {
  return read_record_text<DeviceIdentity>(text);
}
Expected<DeviceIdentity> device_identity_from_value(const nlohmann::json& value) {
  // Positions in errors refer to the rewritten one-line text, not to the message the value came
  // from.
  return read_record_value<DeviceIdentity>(value);
}
Expected<LauncherDraft> launcher_draft_from_text(std::string_view text) {
  return read_record_text<LauncherDraft>(text);
}
Expected<LauncherDraft> launcher_draft_from_value(const nlohmann::json& value) {
  return read_record_value<LauncherDraft>(value);
}

}  // namespace pellora::state
