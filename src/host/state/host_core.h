#pragma once
// The host's shared core, as far as the keeper link and the live sessions need it for now: the
// "pty client" lock over the keeper client, the shutting-down flag, and the "desktop state" lock over
// the live sessions. Shared by reference count between every thread of the host.
//
// Lock order: "desktop state" is the outer lock whenever two are held; "pty client" is never held
// together with "desktop state".

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/link/desktop_link.h"
#include "host/sessions/pty_session.h"

namespace pellora::sessions {
class KeeperClient;
}

namespace pellora::host {

struct DesktopState {
  std::map<std::string, sessions::LiveSession> sessions;
};

struct HostCore : std::enable_shared_from_this<HostCore> {
  std::mutex pty_client_lock;  // "pty client"
  std::shared_ptr<sessions::KeeperClient> pty_client;
  // Set by every planned exit: from then on no keeper is connected or started.
  std::atomic<bool> shutting_down{false};

  std::mutex desktop_state_lock;  // "desktop state"
  DesktopState desktop_state;

  std::shared_ptr<DesktopLink> desktop_link;
};

std::shared_ptr<HostCore> host_core_new(std::shared_ptr<DesktopLink> desktop_link = nullptr);

// The window label with the desktop link, while the app has a window of that label.
std::optional<std::pair<std::string, std::shared_ptr<DesktopLink>>> clone_if_accepted(
    HostCore& core, const std::string& label);

}  // namespace pellora::host
