#pragma once
// Where the background host is put together. A lower layer reaches a higher one only through a
// seam: the slots, the session-operation seams, the snapshot seams and the taskbar sink (one of each
// per process), and the road seams of each core. Every one of them is filled here, lowest layer
// first, and nowhere else. A test builds its host with the same functions and then puts its own
// stand-ins over the seams it replaces.

#include <memory>

namespace pellora::host {
struct HostCore;
class DesktopLink;
}  // namespace pellora::host

namespace pellora::state {

// The desktop operations' part: their broadcasts on the core's road, and what the session
// operations and the start-up windows reach through the seams and the slots (transient projects,
// retiring them, windows for projects and sessions).
void host_assemble_desktop(host::HostCore& core);

// The seams that go through the app's link: closing and presenting windows, the taskbar buttons.
// They reach the link through the core they are given, so they are filled with the rest, before any
// service starts (the seams are read without a lock, or with one their writers never took).
void host_assemble_link_seams();

// The road seams of a fresh core, lowest layer first: the road's own activity, the desktop
// operations' part, the end of a session.
void host_assemble_core(host::HostCore& core);

// The whole host: the sweeps, the resume of the kept sessions and the meta sync, the desktop app's
// starter, the UI server, the link's seams and, for the core host_main makes, host_assemble_core.
// Every process-wide seam is filled before this returns, so before host_main starts a thread. The
// snapshot seams keep their neutral answers. Returns the link the UI pipe serves, for the core to
// hold.
std::shared_ptr<host::DesktopLink> host_assemble();

}  // namespace pellora::state
