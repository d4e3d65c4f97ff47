#pragma once
// The UI pipe's greeting as the host handles it: reading the desktop app's hello, and the host's
// verdict on it, a Welcome that may carry a Refusal. The records themselves are the UI pipe
// messages' (ui_messages.h).

#include <string_view>

#include "platform/expected.h"
#include "wire/build_id.h"
#include "wire/ui_messages.h"

namespace pellora::wire {

// The host's verdict on a desktop app's hello, carrying this process's id. The first rule that
// applies decides: another identifier is WrongInstance, another build is BuildMismatch (hostNewer
// when the host's build is the newer one), another app linked is Busy; otherwise accepted.
Welcome desktop_welcome_new(const Hello& hello, bool another_client_linked,
                            const BuildId& host_build, bool crash_reports);

// Reads a hello message: one JSON object whose "t" is "hello".
Expected<Hello> hello_from_json(std::string_view text);

}  // namespace pellora::wire
