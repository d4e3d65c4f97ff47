/*
 * Changes a device's viewport on a live session and builds the replies that carry the session's
 * output. Each entry point looks the session up and works on its live record under the desktop
 * state lock, and leaves broadcasts, viewed notices and debug logging until the lock is released.
 * Offsets in the replies are positions in the output stream, while the segment texts come from the
 * replay code, which can leave ranges out or put a mode prefix in front, so text length and offset
 * distance can differ.
 */
#include "host/sessions/device_attach.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/model/live_record.h"
#include "host/road/viewer_input.h"
#include "host/road/viewports.h"
#include "host/sessions/session_history.h"
#include "host/sessions/session_ops.h"

namespace pellora::sessions {
namespace {

using host::NamedGuard;

// A clock set in the core takes the place of the steady clock. Both callers run this while they
// hold the desktop state lock.
std::chrono::steady_clock::time_point monotonic(host::HostCore& core) {
  return core.monotonic_now ? core.monotonic_now() : std::chrono::steady_clock::now();
}

std::size_t segment_bytes(const std::vector<stream::ReplaySegment>& segments) {
  std::size_t total = 0;
  for (const auto& segment : segments) total += segment.text.size();
  return total;
}

// Where the retained text begins in the stream.
std::uint64_t retained_start(const LiveSession& live) {
  // end_offset is the position just past the held text: an end of 5000 with 2000 bytes held starts
  // at 3000. The comparison gives 0 where the unsigned subtraction would wrap.
  const std::uint64_t len = live.text.view().size();
  return live.end_offset >= len ? live.end_offset - len : 0;
}

std::string offset_text(std::optional<std::uint64_t> offset) {
  return offset ? fmt::format("{}", *offset) : std::string("none");
}

}  // namespace

void remote_session_attach(host::HostCore& core, const std::string& client_id,
                           const std::string& session_id, std::uint16_t cols, std::uint16_t rows,
                           bool claim) {
  const ViewerKey key = ViewerKey::remote(stream::remote_viewer_key(core, client_id));
  // Carried out of the locked block so that the broadcast runs without the lock. It stays empty
  // for an unknown session.
  std::optional<wire::GridEpoch> grid_change;
  bool found = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto scope = state::debug_scope_enter("attach_remote", session_id);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it != core.desktop_state.sessions.end()) {
      found = true;
      grid_change = stream::viewport_claim_if(it->second, key, cols, rows, claim, monotonic(core));
    }
  }
  if (grid_change) core.road.broadcast_session_grid(core, session_id, *grid_change);
  if (found) notices_session_viewed(core, session_id);
}

remote::SessionBuffer session_attach_snapshot(host::HostCore& core, const std::string& request_id,
                                              const std::string& session_id,
                                              std::optional<std::uint64_t> from_offset,
                                              const std::optional<std::string>& from_stream,
                                              bool history_tail) {
  remote::SessionBuffer reply;
  reply.request_id = request_id;
  reply.session_id = session_id;
  std::uint64_t history_start = 0;
  std::uint64_t returned_start = 0;
  bool found = false;
  HistoryRead read;
  {
    // The source, the read and both start offsets come from one locked view. Output arriving
    // between them would make the offsets disagree with the segments.
    NamedGuard guard(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it != core.desktop_state.sessions.end()) {
      found = true;
      const LiveSession& live = it->second;
      const stream::ReplaySource source = stream::replay_source_select(live, history_tail);
      read = pty_session_read_from(live, source, from_offset, from_stream);
      history_start = retained_start(live);
      // A whole read begins at the chosen source's base, a continued one at the requester's
      // offset. With text held from 3000 and a source based at 4000, a whole read reports
      // history_start 3000; equal starts leave it unset.
      returned_start = read.incremental ? read.start_offset : source.base_offset;
    }
  }
  if (!found) return reply;
  reply.segments = std::move(read.segments);
  reply.end_offset = read.end_offset;
  if (read.incremental) reply.start_offset = read.start_offset;
  reply.stream_id = read.stream_id;
  if (history_start < returned_start) reply.history_start = history_start;
  if (state::sync_debug_enabled()) {
    state::debug_log("snapshot",
                     fmt::format("session={} segments={} bytes={} end_offset={} from={} start={} "
                                 "tail={} history_start={}",
                                 session_id, reply.segments.size(), segment_bytes(reply.segments),
                                 reply.end_offset, offset_text(from_offset),
                                 offset_text(reply.start_offset), history_tail,
                                 offset_text(reply.history_start)));
  }
  return reply;
}

void remote_release_viewport(host::HostCore& core, const std::string& client_id,
                             const std::string& session_id) {
  const ViewerKey key = ViewerKey::remote(stream::remote_viewer_key(core, client_id));
  std::optional<wire::GridEpoch> grid_change;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it == core.desktop_state.sessions.end()) return;
    // The release comes first, so the grid is reassigned on a session that no longer has this
    // viewport.
    stream::viewport_release(it->second, key);
    grid_change = stream::reassign_grid_owner(it->second, {key}, monotonic(core));
  }
  if (grid_change) core.road.broadcast_session_grid(core, session_id, *grid_change);
}

Expected<remote::SessionHistory> session_history_reply(host::HostCore& core,
                                                       const std::string& request_id,
                                                       const std::string& session_id) {
  remote::SessionHistory reply;
  reply.request_id = request_id;
  reply.session_id = session_id;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it == core.desktop_state.sessions.end()) return unexpected("Terminal session not found.");
    const LiveSession& live = it->second;
    stream::ReplaySource source;
    // The source is filled by hand to cover all the held text, whatever replay_source_select would
    // pick. The journal's content is replayed in front of the text, so journal, text and base
    // offset have to describe the same starting point.
    source.text.assign(live.text.view());
    source.journal = live.base_journal;
    source.base_offset = retained_start(live);
    reply.start_offset = source.base_offset;
    // Without an offset this is a whole read, which puts segments saved in the journal, or else
    // its mode prefix, ahead of the text at start_offset.
    reply.segments = pty_session_history_segments(live, source, std::nullopt);
    reply.end_offset = live.end_offset;
    reply.stream_id = live.stream_id;
  }
  if (state::sync_debug_enabled()) {
    state::debug_log("snapshot", fmt::format("history session={} segments={} bytes={} start={} "
                                             "end_offset={}",
                                             session_id, reply.segments.size(),
                                             segment_bytes(reply.segments), reply.start_offset,
                                             reply.end_offset));
  }
  return reply;
}

}  // namespace pellora::sessions
