#pragma once
// Every message a device sends enters here, one at a time per connection in arrival order: the
// connection's activity is stamped, the text is read strictly, and the kinds that concern the
// device's own standing (pair, auth, device.account, device.unpair, account-ca.set,
// account-ca.clear, host.bind.request) are handled here; every other kind needs an authenticated
// connection and goes to the dispatch. Failures are "error" replies; the connection stays open,
// except after its third refused pair message: pairing grants are guessed no further on it.
//
// No function here holds "remote clients" while it takes "desktop state", or the other way round.

#include <optional>
#include <string>
#include <string_view>

#include "host/records/gate_identity.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::devices {

// The sentences of the intake's refusals.
inline constexpr const char* kBadMessage = "The message could not be parsed.";
inline constexpr const char* kAuthRequired = "Pair or authenticate before sending commands.";
inline constexpr const char* kAuthDenied = "This device is no longer authorized.";
inline constexpr const char* kPairingUnverified =
    "This pairing could not be verified. Scan the desktop's QR again.";
inline constexpr const char* kPairingExpired =
    "This pairing QR is no longer valid. Reopen the desktop pairing window and scan the new QR.";
inline constexpr const char* kBadDeviceId =
    "This pairing was refused: a device id is 1 to 128 characters, each a letter (A-Z, a-z), a "
    "digit, '.', '_' or '-'.";
inline constexpr const char* kBadAccountCa = "The account key is not an ed25519 key.";
inline constexpr const char* kAccountCaRefused =
    "This computer stopped trusting the account key. Trust it again in its Devices list, or pair "
    "this phone by its QR.";
inline constexpr const char* kBindNotPaired =
    "Connect from a paired mobile device to add this computer to your account.";
inline constexpr const char* kBindInvalid = "That code is not valid. Try again from the mobile device.";
inline constexpr const char* kBindAlreadyBound =
    "This computer already belongs to an account. Remove it from that account first.";

// The refused pair messages after which a connection is closed (any later one goes unanswered).
inline constexpr int kPairFailuresMax = 3;

// Whether the text may name a device: 1 to 128 bytes, each an ASCII letter, a digit, '.', '_'
// or '-'. Ids reach the gate's access files and the host's log, so nothing else is taken.
bool device_id_valid(std::string_view id);

// The paired device whose key the gate vouched for: the first stored device with that fingerprint
// and a public key; never for a pairing connection.
std::optional<std::string> gate_header_paired_device(host::HostCore& core,
                                                     const state::GateIdentity& identity);

void handle_remote_message(host::HostCore& core, const std::string& client_id,
                           const std::string& text);

// The auth message carried in the WebSocket URL: handled like a received auth (anything else is
// ignored), then its request id is kept so that the same auth sent again over the socket is not
// handled twice.
void handle_query_auth(host::HostCore& core, const std::string& client_id, const std::string& text);

}  // namespace pellora::devices
