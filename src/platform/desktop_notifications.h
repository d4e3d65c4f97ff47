#pragma once
// Desktop notifications (org.freedesktop.Notifications) on the user's session bus, through GIO.
// Each call makes its own connection to the bus at the given address and waits at most
// `timeout_ms` for each answer; call it off any thread that must stay responsive.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/expected.h"

namespace pellora::platform {

struct DesktopNotification {
  std::string app_name;
  std::string summary;
  std::string body;           // plain text; escaped here when the server reads markup
  std::string desktop_entry;  // the "desktop-entry" hint; left out when empty
  std::uint32_t replaces_id = 0;
};

// The server's capabilities (GetCapabilities).
Expected<std::vector<std::string>> desktop_notify_capabilities(const std::string& bus_address,
                                                               int timeout_ms);

// Shows the notification and returns the id the server gave it. The body's &, < and > are written
// as entities when the server lists "body-markup".
Expected<std::uint32_t> desktop_notify(const std::string& bus_address,
                                       const DesktopNotification& notification, int timeout_ms);

// The text with &, < and > as entities.
std::string desktop_notify_escape(const std::string& text);

}  // namespace pellora::platform
