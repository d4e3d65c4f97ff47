/*
 * Refuses every pairing request with a fixed error, leaving the core untouched.
 */
#include "host/desktop/pairing_start.h"

namespace pellora::sessions {

Expected<state::PairingOffer> start_pairing_offer(host::HostCore&) {
  return unexpected("pairing is not available in this build yet");
}

}  // namespace pellora::sessions
