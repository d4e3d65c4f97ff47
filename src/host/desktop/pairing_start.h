#pragma once
// Starting to pair a device from a window: an offer from the pairing service, written as the
// operation's result.

#include "host/records/pairing_offer.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

// A fresh offer. Pairing is not part of this build yet, so it always fails.
Expected<state::PairingOffer> start_pairing_offer(host::HostCore& core);

}  // namespace pellora::sessions
