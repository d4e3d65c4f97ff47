#pragma once
// The hooks through which the device intake reaches the parts of the host that own accounts,
// certificates, binding, the gate's access files, notices and the device file service. Each hook
// has a default that a host without those parts can live with; the part that owns a hook puts its
// own in place on the core (in the host assembly) before the app listener starts. Hooks run with
// no lock held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/records/gate_identity.h"
#include "host/records/network_records.h"
#include "host/records/shared_records.h"
#include "host/records/workspace_records.h"

namespace pellora::host {

struct HostCore;

// A refusal sent to the device: an "error" code and its sentence.
struct DeviceRefusal {
  std::string code;
  std::string message;
};

struct DeviceSeams {
  // Starts the gate with the app listener's port (after it was bound).
  std::function<void(HostCore&, std::uint16_t app_port)> start_gate = [](HostCore&, std::uint16_t) {};
  // Rewrites the gate's authorized_keys and pairing.json. The default only counts its calls.
  std::function<void(HostCore&)> gate_write_access_files = [](HostCore&) {};
  std::atomic<std::uint64_t> gate_access_file_writes{0};

  // The account hold: whether the device may stay with this account (a refusal has been sent to
  // the client by the hook itself). The default allows.
  std::function<bool(HostCore&, const std::string& client_id, const std::string& request_id,
                     const std::string& device_id, const std::optional<std::string>& account,
                     bool authenticated)>
      account_hold_check_device = [](HostCore&, const std::string&, const std::string&,
                                     const std::string&, const std::optional<std::string>&,
                                     bool) { return true; };

  // Checks a certificate identity against the stored account CA ("desktop state" not held); a
  // refusal or the admission's start. The default refuses every certificate.
  std::function<std::optional<DeviceRefusal>(HostCore&, const state::GateIdentity&,
                                             const std::string& client_id,
                                             const std::string& request_id,
                                             const std::string& message_text)>
      certificate_admit = [](HostCore&, const state::GateIdentity&, const std::string&,
                             const std::string&, const std::string&) {
        return std::optional<DeviceRefusal>(DeviceRefusal{
            "CERTIFICATE_UNVERIFIED", "Account certificates are not available in this build yet."});
      };

  // Redeems a bind code and answers the client itself; none when it started. The default refuses.
  std::function<std::optional<std::string>(HostCore&, const std::string& client_id,
                                           const std::string& device_id,
                                           const std::optional<std::string>& account,
                                           const std::string& bind_code,
                                           const std::string& request_id)>
      bind_code_redeem = [](HostCore&, const std::string&, const std::string&,
                            const std::optional<std::string>&, const std::string&,
                            const std::string&) {
        return std::optional<std::string>("Binding this computer to an account is not available in this build yet.");
      };

  // Announces a finished pairing for the command line's pairing command.
  std::function<void(HostCore&, const std::string& token, const state::DeviceIdentity&)>
      pairing_announce = [](HostCore&, const std::string&, const state::DeviceIdentity&) {};

  // Sends the client the notices that waited for its device, and drops acknowledged ones.
  std::function<void(HostCore&, const std::string& client_id, const std::string& device_id)>
      notices_replay = [](HostCore&, const std::string&, const std::string&) {};
  std::function<void(HostCore&, const std::string& device_id, const std::vector<std::string>&)>
      notices_ack = [](HostCore&, const std::string&, const std::vector<std::string>&) {};
  // Stores a device's push registration; false when its grant is refused. The default takes it
  // without storing it.
  std::function<bool(HostCore&, const std::string& device_id, const std::optional<std::string>& token,
                     const std::optional<std::string>& seal_key, const std::optional<std::string>& grant)>
      push_token_store = [](HostCore&, const std::string&, const std::optional<std::string>&,
                            const std::optional<std::string>&,
                            const std::optional<std::string>&) { return true; };

  // The device file operations (directory.list, files.*): the reply text or a failure's sentence.
  // The default fails every operation.
  std::function<std::optional<std::string>(HostCore&, const std::string& kind)> files_unavailable =
      [](HostCore&, const std::string&) {
        return std::optional<std::string>("File operations are not available in this build yet.");
      };
  // Serves one HTTP request that is not a WebSocket upgrade on a blocking socket (the request
  // unread), and closes it. Runs on the blocking pool. The default answers 404.
  std::function<void(HostCore&, int fd, const std::optional<std::string>& device_id)> file_road;
};

}  // namespace pellora::host
