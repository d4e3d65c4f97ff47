// The notice scan and the delivery of what it finds in the road's hooks: clipboard writes to
// authenticated devices, notices marking their session and going to devices and the desktop.

#include "host/road/terminal_notices.h"

#include <chrono>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/named_lock.h"
#include "host/model/pty_session.h"
#include "host/records/host_helpers.h"
#include "host/remote/remote_clients.h"
#include "host/road/activity.h"
#include "host/road/completion_notices.h"
#include "host/road/notice_outbox.h"
#include "host/store/state_file.h"

namespace pellora::host {

// The three hooks split the work: the scan hook looks at one chunk and returns what it found, and
// the two delivery hooks send one clipboard text or one notice. Scanning uses the live session's
// scanner, while the rate gate works on the scanner reached through desktop state and so needs
// that lock.
void terminal_notices_road_install(RoadSeams& road) {
  road.terminal_notices_scan = [](HostCore&, sessions::LiveSession& s, std::string_view chunk) {
    PumpNoticeScan out;
    out.notices = stream::terminal_notices_scan(s.notices, chunk);
    // Taking the last write straight after the scan turns several writes in one chunk into a
    // single delivery and leaves none for the next chunk.
    out.clipboard = stream::pending_queue_take_last(s.notices);
    return out;
  };
  // A clipboard write goes to every authenticated device connection, attached or not; windows
  // never get one.
  road.clipboard_deliver = [](HostCore& core, const std::string& session_id,
                              const std::string& text) {
    const auto clients = remote::remote_clients_authenticated(core);
    for (const auto& client_id : clients) {
      remote::send_to_remote_client(core, client_id, remote::TerminalClipboard{session_id, text});
    }
    if (state::sync_debug_enabled()) {
      state::debug_log("clipboard", fmt::format("broadcast session={} bytes={} clients={}",
                                                session_id, text.size(), clients.size()));
    }
  };
  // The session is marked for attention whatever the forwarding setting says; the rate gate keeps
  // a program from flooding the user's other screens.
  road.terminal_notice_deliver = [](HostCore& core, const std::string& session_id,
                                    const TerminalNotice& notice) {
    // Records whether the mark was newly set, so a session already marked causes no further
    // broadcast. The broadcast waits until the guard's scope has closed, so this function does not
    // hold the lock during it.
    bool changed = false;
    std::string project_id;
    {
      NamedGuard guard(core.desktop_state_lock);
      auto found = core.desktop_state.sessions.find(session_id);
      if (found != core.desktop_state.sessions.end() && !found->second.notice_pending) {
        found->second.notice_pending = true;
        changed = true;
      }
    }
    if (changed) core.road.broadcast_desktop_state(core);
    bool forward = false;
    std::uint64_t threshold_ms = 0;
    std::vector<std::string> devices;
    {
      // The lock was released for the broadcast, so the session is looked up again and may be gone
      // by now. What the delivery needs is copied out here, because the rest runs without the
      // lock.
      NamedGuard guard(core.desktop_state_lock);
      const auto& settings = core.desktop_state.store.state.settings;
      // Returning before the gate keeps its time untouched, so notices that arrive while
      // forwarding is off do not hold back the first one after it is turned on.
      if (!settings.forward_terminal_notices) return;
      threshold_ms = completion_threshold_ms(settings);
      auto found = core.desktop_state.sessions.find(session_id);
      if (found == core.desktop_state.sessions.end()) return;
      project_id = found->second.session.project_id;
      // The gate reads and writes the last notice time, so it is asked under the lock. It runs on
      // the monotonic clock, which a change of the wall clock does not disturb; the wall clock
      // below serves just for the timestamp.
      forward = stream::rate_gate_once_per_second(found->second.notices, core.monotonic_now());
      if (forward) devices = paired_device_ids(core.desktop_state);
    }
    if (!forward) {
      if (state::sync_debug_enabled()) {
        state::debug_log("completion", fmt::format("terminal notice dropped session={} reason=rate",
                                                   session_id));
      }
      return;
    }
    const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const std::string at = format_rfc3339_ms(unix_ms);
    // A program's notice is a single moment, so the same timestamp fills both time fields.
    CompletionNotice completion{state::new_uuid_v4(), session_id, project_id, notice.title, at, at,
                                notice.body};
    // Recent desktop input keeps this notice from being queued for the devices, but the desktop
    // notice at the end is still issued.
    const bool desktop_active = desktop_input_recent(core, threshold_ms);
    if (desktop_active && state::sync_debug_enabled()) {
      state::debug_log("completion",
                       fmt::format("terminal notice session={} mobile skipped reason=desktop-active",
                                   session_id));
    }
    const std::size_t queued =
        desktop_active ? 0 : notices_queue_completion(core, devices, completion);
    // The flush runs even when nothing was queued just now, so entries already in the outbox get
    // another attempt.
    const std::size_t sent = notices_flush_outbox(core, true);
    if (state::sync_debug_enabled()) {
      state::debug_log("completion",
                       fmt::format("terminal notice session={} project={} queued={} sent={}",
                                   session_id, project_id, queued, sent));
    }
    desktop_completion_notice(core, completion);
  };
}

}  // namespace pellora::host
