#pragma once
// The system's light or dark preference, which the host keeps on the core and shows windows as
// `systemPrefersDark`: read at start, then followed by the thread "theme-watch". The desktop
// portal's setting counts; where it gives no preference, GNOME's color-scheme setting does.

namespace pellora::host {

struct HostCore;

// The preference now: the portal's answer, else GSettings (light when neither says dark).
bool system_theme_read();

// Exchanges the flag into the core; a change writes "system theme changed dark={}" (tag "theme")
// and broadcasts the desktop state. Returns whether it changed.
bool system_theme_store(HostCore& core, bool dark);

// The body of "theme-watch", one tick at a time. The first tick follows the portal's change signal
// on its own main context and returns only when that cannot go on (no bus, no portal, the bus
// closed); every later tick reads GSettings once.
class SystemThemeWatch {
 public:
  void tick(HostCore& core);

 private:
  bool polling_ = false;
};

}  // namespace pellora::host
