#pragma once
// The background host's whole life on its main thread: `pellora --host` (also "--headless",
// "-Embedding", and "--replace" alone, which starts the desktop app once the host serves).
//
//   1. the headless flag; standard output and error to headless.log; the thread label "main";
//   2. the claim of the control socket (the single-instance lock, host_ownership.h), the state file,
//      the start line and the host core with its threads;
//   3. the services: the keeper's sessions, the slots of the other parts, the control thread;
//   4. the "desktop-ops" thread and the UI server slot, and the desktop app for "--replace" alone;
//   5. the wait for the end signal (SIGTERM and SIGHUP raise it), the shutdown, exit 0.
// "another instance owns the host" ends with 0; a start or serve failure with 1 ("could not start:
// {}" / "could not serve: {}" under "host").

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/control/control_server.h"
#include "host/core/desktop_link.h"
#include "host/core/host_core.h"
#include "host/store/state_store.h"
#include "platform/expected.h"

namespace pellora::state {

// What a successful claim hands to the host's main thread.
struct HostRecord {
  std::shared_ptr<host::HostCore> core;
  // The update status holder: an empty slot in this build.
  std::shared_ptr<void> updater;
  // The claimed control socket until the control thread takes it; none for a host that runs
  // without it.
  std::mutex instance_lock;
  std::optional<control::ControlFirstInstance> instance;
};

// The claim decided that another instance owns the host.
struct AnotherInstanceOwns {};
inline constexpr const char* kAnotherInstanceOwnsText = "another instance owns the host";

using ClaimOutcome = std::variant<std::shared_ptr<HostRecord>, AnotherInstanceOwns, std::string>;

// The check of the local link folder (one that is refused fails the start with its error), the
// claim loop on this user's control socket, then (owned or unowned) the data folder, the state
// file, the start line and the core. `args` are the process's arguments, program path first.
ClaimOutcome host_claim_and_start(std::shared_ptr<host::DesktopLink> desktop_link,
                                  const std::vector<std::string>& args);

// Builds the core around the loaded state and starts its threads: sync debug from the setting or
// PELLORA_SYNC_DEBUG, the crash-report flag, the detected shells, the per-run host secret (32
// random bytes, base64url, never logged or stored), the periodic threads of the filled slots.
std::shared_ptr<host::HostCore> host_core_start(std::shared_ptr<host::DesktopLink> desktop_link,
                                                StateStore store);

// The services of a claimed host: the keeper's sessions, the other parts' slots, and the control
// thread when the record holds the socket (taken out, so it runs once).
Status<> host_start_services(HostRecord& host);

struct HostMainOptions {
  // The process's arguments, program path first.
  std::vector<std::string> args;
  // Started as "--replace" without a host flag: start the desktop app once serving.
  bool start_desktop_app = false;
  // The core's link to the desktop app; none: the link without an app.
  std::shared_ptr<host::DesktopLink> desktop_link;
};

// The background host; 0 or 1.
int host_main(const HostMainOptions& options);

}  // namespace pellora::state
