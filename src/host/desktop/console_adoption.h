#pragma once
// A console handed to the host becomes a session: in the project of its folder (the home folder's
// project for a system folder, the default project without one), kept by the terminal keeper when
// it can take it, else by the host, shown to the windows and devices and brought forward.

#include "host/consoles/adopted_console.h"
#include "host/consoles/handoff_console.h"
#include "host/records/workspace_records.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

// Adopted consoles start at this size until a window resizes them.
inline constexpr std::uint16_t kAdoptedCols = 120;
inline constexpr std::uint16_t kAdoptedRows = 30;

// Whether a folder is a system folder: "/" itself, or /usr, /bin, /sbin, /lib*, /proc, /sys, /dev,
// /run or a folder below one of them.
bool is_system_folder(const std::string& path);

// Takes the console over; its record. The resize hook is for tests of a host-kept console.
Expected<state::TerminalSession> adopt_console_session(host::HostCore& core, AdoptedConsole console,
                                                       HandoffResize apply = {});

}  // namespace pellora::sessions
