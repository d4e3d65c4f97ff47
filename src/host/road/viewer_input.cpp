/*
 * Turns what viewers type, paste and resize into writes to a session, activity and interaction
 * marks, and changes of its grid. Desktop and remote entry points each build a ViewerKey and then
 * meet in session_write_input_from or session_resize_from. Those two change the session under
 * desktop_state_lock, keep the outcome in locals, and call the broadcast and notice hooks after
 * the lock is released. Input passes a chain of filters first: mouse reports outside a full-screen
 * program, stale replies and repeated focus reports end there. Paste preparation only returns text
 * and writes nothing to the session.
 */
#include "host/road/viewer_input.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "host/model/pty_session.h"
#include "host/model/session_input.h"
#include "host/records/host_helpers.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/runtime/rt_helpers.h"
#include "host/road/viewports.h"
#include "keeper/grid_epochs.h"
#include "wire/utf8.h"

namespace pellora::stream {

namespace {

constexpr std::string_view kInputTag = "input";
constexpr std::string_view kGridTag = "grid";
// The focus reports of DEC mode 1004, used both to recognise what a viewer sends and as the bytes
// passed on after folding.
constexpr std::string_view kFocusIn = "\x1b[I";
constexpr std::string_view kFocusOut = "\x1b[O";
// The markers a terminal puts around pasted text while DEC mode 2004 is on.
constexpr std::string_view kPasteOpen = "\x1b[200~";
constexpr std::string_view kPasteClose = "\x1b[201~";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly three non-empty runs of digits separated by ';', then one of the finals, then the end.
bool three_fields_then(std::string_view rest, std::string_view finals) {
  // With finals "Mm", "0;12;5M" passes: two separators, a third run of digits, then a final as the
  // last byte. "0;12M" fails with two fields, "0;;5M" on the empty run, and "0;12;5;1M" at the
  // third separator.
  int fields = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = at;
    while (at < rest.size() && is_digit(rest[at])) ++at;
    if (at == start) return false;
    ++fields;
    if (at >= rest.size()) return false;
    if (rest[at] == ';') {
      if (fields == 3) return false;
      ++at;
      continue;
    }
    // The final has to be the last byte, so a report with anything behind it does not match.
    return fields == 3 && at + 1 == rest.size() && finals.find(rest[at]) != std::string_view::npos;
  }
}

// Exactly three characters from U+0020 to U+00FF, each as one byte or as its UTF-8 form.
bool three_classic_chars(std::string_view rest) {
  const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
  std::size_t at = 0;
  // Counts characters, not bytes: C3 A0 (U+00E0) is one of the three although it takes two bytes.
  int chars = 0;
  while (at < rest.size()) {
    const std::size_t len = wire::utf8_sequence_length(p + at, rest.size() - at);
    if (len == 1) {
      // The classic encoding adds 32 to each value, so a control character cannot be part of a
      // report.
      if (p[at] < 0x20) return false;
    } else if (len == 2) {
      if (p[at] != 0xC2 && p[at] != 0xC3) return false;  // above U+00FF
    } else {
      return false;
    }
    at += len;
    if (++chars > 3) return false;
  }
  // Fewer than three fails too, so a bare ESC [ M is not taken for a report.
  return chars == 3;
}

bool has_line_end(std::string_view bytes) {
  return bytes.find_first_of("\r\n") != std::string_view::npos;
}

std::string grid_hint_text(const GridHint& hint) {
  return hint ? fmt::format("{}x{}", hint->first, hint->second) : std::string("none");
}

}  // namespace

// ---- classification ----

bool input_is_mouse_report(state::TuiMode mode, std::string_view bytes) {
  // In any other mode a mouse report is ordinary input and goes through.
  if (mode != state::TuiMode::Canonical) return false;
  // At least three bytes are needed, which is what lets rest[0] be read below without a further
  // check.
  if (bytes.size() < 3 || bytes[0] != '\x1b' || bytes[1] != '[') return false;
  const std::string_view rest = bytes.substr(2);
  // Three forms are known: SGR as in ESC [ < 0;12;5 M (or m for a release), the classic M with
  // three characters, and the decimal form without the '<'. The whole input must be one report; a
  // report mixed with other bytes is not recognised.
  if (rest[0] == '<') return three_fields_then(rest.substr(1), "Mm");
  if (rest[0] == 'M') return three_classic_chars(rest.substr(1));
  return three_fields_then(rest, "M");
}

// Only an exact match counts. The value tells focus in from focus out, and nullopt means the bytes
// are something else, so test for a value before reading it as a yes or no.
std::optional<bool> input_is_focus_report(std::string_view bytes) {
  if (bytes == kFocusIn) return true;
  if (bytes == kFocusOut) return false;
  return std::nullopt;
}

// Merges the focus of several viewers into one state: focused while at least one viewer is. With A
// and B both focused, B leaving changes nothing and yields nullopt; A leaving after that yields
// focus out. The fold records the result as sent, so the caller must write what it gets.
std::optional<std::string_view> input_fold_focus_report(sessions::FocusFold& fold,
                                                        const sessions::ViewerKey& key,
                                                        bool focus_in, std::uint32_t generation) {
  // Stored before the decision, so a report that is held back still counts when the next one is
  // folded.
  fold.focused[key] = focus_in;
  const bool focused = std::any_of(fold.focused.begin(), fold.focused.end(),
                                   [](const auto& entry) { return entry.second; });
  const sessions::FocusSent state = focused ? sessions::FocusSent::In : sessions::FocusSent::Out;
  // A repeat is dropped only within one generation; a new generation lets the same state through
  // once more, as does a fold that has sent nothing yet.
  if (fold.last_sent != sessions::FocusSent::None && fold.last_sent == state &&
      fold.last_generation == generation) {
    return std::nullopt;
  }
  fold.last_generation = generation;
  fold.last_sent = state;
  return focused ? kFocusIn : kFocusOut;
}

// Whether the input holds something that prints, or a carriage return. "a" and "\r" do; Ctrl-C
// (0x03), Tab and DEL alone do not; 0x03 followed by "a" does. Input that begins with ESC is ruled
// out whole, whatever follows.
bool input_sets_echo_probe(std::string_view bytes) {
  if (bytes.empty() || bytes[0] == '\x1b') return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t len = wire::utf8_sequence_length(p + at, bytes.size() - at);
    if (len == 0) return true;  // read as U+FFFD, which prints
    if (len == 1) {
      // For C2 xx the second byte equals the code point, so up to 9F it is a C1 control and the
      // search goes on.
      if (p[at] == '\r' || (p[at] >= 0x20 && p[at] != 0x7F)) return true;
    } else if (!(len == 2 && p[at] == 0xC2 && p[at + 1] <= 0x9F)) {
      return true;  // anything above the C1 controls
    }
    at += len;
  }
  return false;
}

// ---- paste ----

std::string paste_text_prepare(std::string_view text, bool bracketed) {
  std::string body;
  // An upper bound: the loop never writes more bytes than it reads, and the two markers are the
  // only addition.
  body.reserve(text.size() + kPasteOpen.size() + kPasteClose.size());
  if (bracketed) body += kPasteOpen;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // CRLF and a lone LF both become one CR, the byte Enter sends: "a\r\nb\nc" gives "a\rb\rc".
    // Skipping the LF here keeps a CRLF from turning into two CRs.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      body += '\r';
      ++i;
    } else if (c == '\n') {
      body += '\r';
    } else if (c == '\x1b' && bracketed) {
      // An ESC inside the bracket could close it and run the rest as typed commands.
    } else {
      body += c;
    }
  }
  if (bracketed) body += kPasteClose;
  return body;
}

std::string terminal_input_prepare_paste(host::HostCore& core, const std::string& session_id,
                                         std::string_view text) {
  bool bracketed = false;
  {
    std::lock_guard lock(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    // The flag is the one the output scan keeps from mode 2004. An unknown session leaves it false
    // and gets plain text.
    if (it != core.desktop_state.sessions.end()) bracketed = it->second.tui.bracketed_paste;
  }
  return paste_text_prepare(text, bracketed);
}

// ---- interaction order ----

bool session_interaction_stamp(host::DesktopState& state, const std::string& session_id,
                               std::int64_t unix_ms) {
  auto it = state.sessions.find(session_id);
  if (it == state.sessions.end()) return false;
  sessions::LiveSession& s = it->second;
  // Read before the new number is written, since the return value compares the old standing.
  const std::uint64_t noted = s.interaction_seq;
  std::uint64_t highest = 0;
  // The loop includes the session itself, so highest is never below noted; they are equal when it
  // already led its project.
  for (const auto& [id, other] : state.sessions) {
    if (other.session.project_id == s.session.project_id) {
      highest = std::max(highest, other.interaction_seq);
    }
  }
  s.interaction_seq = ++state.interaction_counter;
  s.session.interacted_at = host::format_rfc3339_ms(unix_ms);
  // True when the session's place among its project's sessions changes. With A at 5 and B at 7,
  // input to A makes it 8 and returns true; the next input to A finds 8 against 8 and returns
  // false. The test for 0 covers a first interaction where no other session has a number either.
  return noted == 0 || noted < highest;
}

// ---- the input function ----

void session_write_input_from(host::HostCore& core, const std::string& session_id,
                              std::string_view bytes, const sessions::ViewerKey& key,
                              GridHint grid_hint) {
  const bool debug = state::sync_debug_enabled();
  bool notice_taken = false;
  bool changed = false;
  std::optional<host::ActivityChange> activity_change;
  std::optional<wire::GridEpoch> grid_change;
  {
    std::unique_lock lock(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it == core.desktop_state.sessions.end()) return;
    sessions::LiveSession& s = it->second;
    if (s.session.status != "running") return;

    // Comes before the classification and every change of state, so a dropped report leaves no
    // trace in the session.
    if (input_is_mouse_report(s.session.tui_mode, bytes)) {
      lock.unlock();
      if (debug) {
        state::debug_log(kInputTag,
                         fmt::format("dropped mouse report outside TUI session={}", session_id));
      }
      return;
    }

    const auto now = core.monotonic_now();
    const host::ReplyClass reply = core.road.input_classify_reply(core, session_id, bytes);
    if (reply == host::ReplyClass::Stale) return;

    std::string_view to_send = bytes;
    // Typed means neither a reply nor a focus report. Notices, the grid hint, the typing stamps
    // and the interaction order depend on it.
    const bool typed = reply == host::ReplyClass::NotAReply && !input_is_focus_report(bytes);
    // Only a focus report gets in here, so the optional dereferenced below holds a value.
    if (reply == host::ReplyClass::NotAReply && !typed) {
      auto folded = input_fold_focus_report(s.focus_fold, key, *input_is_focus_report(bytes),
                                            s.tui.focus_generation);
      if (!folded) {
        lock.unlock();
        if (debug) {
          state::debug_log(kInputTag,
                           fmt::format("folded focus report session={} controller={} data={}",
                                       session_id, viewer_key_text(key),
                                       state::debug_preview_text(bytes, 8)));
        }
        return;
      }
      // The folded state may differ from what this viewer reported: its focus out goes on as focus
      // in while another viewer is focused. The view points at a constant, so it outlives the
      // fold.
      to_send = *folded;
    }

    bool was_active = false;
    if (typed) {
      // Must be read before the line-end step below, which can change the activity.
      was_active = s.session.activity == state::Activity::Active;
      notice_taken = std::exchange(s.notice_pending, false);
      s.auto_opened = false;
      // Typing with a hint claims the grid for this viewer, as a claiming resize does. Replies and
      // focus reports never do, even when they carry a hint.
      if (grid_hint) {
        viewport_claim(s, key, grid_hint->first, grid_hint->second, now);
        grid_change = grid_owner_apply(s, key, grid_hint->first, grid_hint->second, true, now);
      }
    }

    // What was typed stays out of the log: it may be a password typed at a prompt.
    if (debug) {
      state::debug_log(kInputTag,
                       fmt::format("session={} controller={} bytes={} grid_hint={} data=<redacted>",
                                   session_id, viewer_key_text(key), bytes.size(),
                                   grid_hint_text(grid_hint)));
    }

    // A line end counts wherever it stands in the input, so a pasted block with several lines
    // lands here once.
    if (has_line_end(bytes)) {
      s.entered = true;
      s.last_command_line.reset();
      s.last_running_title.reset();
      if (auto change = core.road.activity_note_input(core, session_id)) {
        s.session.activity = change->activity;
        s.session.activity_since = change->since;
        activity_change = std::move(change);
      }
    }

    const auto stamped = core.monotonic_now();
    // An answered reply comes from the terminal and not from a person's action, so it does not
    // move the input time.
    if (reply != host::ReplyClass::Answered) s.last_input_at = stamped;
    if (typed) {
      s.last_typed_at = stamped;
      if (was_active) s.last_typed_busy_at = stamped;
      if (input_sets_echo_probe(bytes)) s.echo_probe_at = stamped;
    }

    // Written while the lock is held, so inputs from several viewers reach the writer in the order
    // in which they changed the session.
    sessions::session_write_input(s.writer, session_id, to_send);

    if (typed) changed = session_interaction_stamp(core.desktop_state, session_id, core.clock());
  }

  // Reached by everything that was written, replies and focus reports included; for those both
  // notice arguments are false.
  core.road.keep_awake_rearm(core);
  core.road.notices_recall_if_pending(core, session_id, notice_taken, changed);
  if (activity_change) {
    core.road.broadcast_session_activity(core, session_id, *activity_change);
    core.road.broadcast_desktop_state(core);
  }
  if (grid_change) {
    if (debug) {
      state::debug_log(kGridTag, fmt::format("change session={} new={}x{} at_offset={}", session_id,
                                             grid_change->cols, grid_change->rows,
                                             grid_change->offset));
    }
    core.road.broadcast_session_grid(core, session_id, *grid_change);
  }
}

void desktop_session_input(host::HostCore& core, const std::string& label,
                           const std::string& session_id, std::string_view bytes,
                           GridHint grid_hint) {
  session_write_input_from(core, session_id, bytes, sessions::ViewerKey::desktop(label), grid_hint);
}

void remote_session_input(host::HostCore& core, const std::string& client_id,
                          const std::string& session_id, std::string_view bytes,
                          GridHint grid_hint) {
  const auto key = sessions::ViewerKey::remote(remote_viewer_key(core, client_id));
  session_write_input_from(core, session_id, bytes, key, grid_hint);
}

// Clients that share a device id get the same key, and so count as one viewer for focus and grid.
// A client that is unknown or has no device id goes by its client id. The lock is released on
// return, before the callers go on to take desktop_state_lock.
std::string remote_viewer_key(host::HostCore& core, const std::string& client_id) {
  std::lock_guard lock(core.remote_clients_lock);
  const auto& clients = core.remote_clients.by_client_id;
  auto it = clients.find(client_id);
  if (it != clients.end() && it->second.device_id) return *it->second.device_id;
  return client_id;
}

// ---- resize requests ----

void session_resize_from(host::HostCore& core, const std::string& session_id, std::uint16_t cols,
                         std::uint16_t rows, const sessions::ViewerKey& key, bool claim) {
  bool notice_taken = false;
  bool changed = false;
  std::optional<wire::GridEpoch> grid_change;
  {
    std::lock_guard lock(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it == core.desktop_state.sessions.end()) return;
    sessions::LiveSession& s = it->second;
    if (s.session.status != "running") return;
    const auto now = core.monotonic_now();
    // The wanted size is noted for this viewer whether or not it claims the grid.
    viewport_claim(s, key, cols, rows, now);
    // Any explicit resize ends the hold of a grid given at creation.
    s.grid_locked = false;
    // A claim counts as an interaction: it takes the pending notice and moves the session up in
    // its project's order. A plain resize does neither and may leave the grid as it is, in which
    // case nothing is broadcast.
    if (claim) {
      notice_taken = std::exchange(s.notice_pending, false);
      grid_change = grid_owner_apply(s, key, cols, rows, true, now);
      changed = session_interaction_stamp(core.desktop_state, session_id, core.clock());
    } else {
      grid_change = grid_owner_apply(s, key, cols, rows, false, now);
    }
  }
  if (state::sync_debug_enabled()) {
    state::debug_log(kGridTag,
                     fmt::format("request session={} controller={} wanted={}x{} claim={} applied={}",
                                 session_id, viewer_key_text(key), cols, rows, claim,
                                 grid_change.has_value()));
  }
  if (grid_change) core.road.broadcast_session_grid(core, session_id, *grid_change);
  core.road.notices_recall_if_pending(core, session_id, notice_taken, changed);
}

void desktop_session_resize(host::HostCore& core, const std::string& label,
                            const std::string& session_id, std::uint16_t cols, std::uint16_t rows,
                            bool claim) {
  session_resize_from(core, session_id, cols, rows, sessions::ViewerKey::desktop(label), claim);
}

void remote_session_resize(host::HostCore& core, const std::string& client_id,
                           const std::string& session_id, std::uint16_t cols, std::uint16_t rows,
                           bool claim) {
  const auto key = sessions::ViewerKey::remote(remote_viewer_key(core, client_id));
  session_resize_from(core, session_id, cols, rows, key, claim);
}

}  // namespace pellora::stream

namespace pellora::sessions {

// Takes the lock itself and drops the result, so no broadcast follows from here.
void pty_session_note_grid_locked(host::HostCore& core, const std::string& id, std::uint16_t cols,
                                  std::uint16_t rows) {
  std::lock_guard lock(core.desktop_state_lock);
  auto it = core.desktop_state.sessions.find(id);
  if (it == core.desktop_state.sessions.end()) return;
  (void)pty_session_note_grid(it->second, cols, rows);
}

void pty_session_record_grid(host::HostCore& core, const std::string& id, std::uint16_t cols,
                             std::uint16_t rows) {
  GridEpoch epoch;
  {
    std::lock_guard lock(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(id);
    if (it == core.desktop_state.sessions.end()) return;
    // The offset is read under the same lock as the push, which ties the new grid to the point the
    // output had reached at that moment.
    epoch = GridEpoch{it->second.end_offset, cols, rows};
    keeper::grid_epoch_push(it->second.grid_epochs, epoch);
  }
  if (state::sync_debug_enabled()) {
    state::debug_log("grid", fmt::format("landed session={} new={}x{} at_offset={}", id, cols, rows,
                                         epoch.offset));
  }
  // Sent from the local copy once the lock is released.
  core.road.broadcast_session_grid(core, id, epoch);
}

}  // namespace pellora::sessions
