#pragma once
// The desktop's light or dark preference: the desktop portal's setting
// (org.freedesktop.appearance color-scheme: 1 prefers dark, 2 prefers light, 0 no preference), with
// its change signal, and GNOME's own setting (org.gnome.desktop.interface color-scheme) for
// desktops whose portal gives no answer.

#include <functional>
#include <optional>
#include <string>

namespace pellora::platform {

// Whether GSettings' org.gnome.desktop.interface color-scheme is 'prefer-dark'. False when the
// schema or the key is not installed. Reads the backend afresh: changes written by other processes
// are seen on the next call from the same thread.
bool gsettings_prefers_dark();

// How a portal watch ended.
enum class PortalWatchEnd {
  SetupFailed,  // no bus, or the portal answered no reading
  Closed,       // the bus connection closed
};

// Watches the portal on the bus at `address`, on the calling thread with a main context of its own:
// calls `on_reading` with the portal's reading (none when it gives no preference or does not
// answer), then again after every burst of SettingChanged signals for the colour scheme (signals
// already queued are drained first, so a burst gives one reading). Returns only when the set-up
// fails (the first reading never arrives) or the connection closes.
PortalWatchEnd portal_theme_watch(const std::string& address,
                                  const std::function<void(std::optional<bool>)>& on_reading,
                                  int timeout_ms = 2000);

}  // namespace pellora::platform
